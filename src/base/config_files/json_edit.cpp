// Rewriting a JSON document so that only what changed changes: the user's own settings and
// the CLIs' state files keep their key order, indentation, line ends, escapes and number
// spellings everywhere the edit did not reach.
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"

namespace tw::config_files {

namespace {

using Json = nlohmann::json;

// Deeper documents are rewritten whole; no settings file comes near it.
constexpr int kMaxDepth = 256;

struct Malformed {};

// Where each value of the document sits in its text.
struct Node {
  struct Member;
  char kind = 's';  // '{', '[' or 's' (any other value)
  size_t begin = 0;
  size_t end = 0;
  std::vector<Member> members;  // '{'
  std::vector<Node> elements;   // '['
};
struct Node::Member {
  std::string key;
  size_t key_begin = 0;
  size_t key_end = 0;
  Node value;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Node document() {
    skip_ws();
    Node root = value(0);
    skip_ws();
    if (pos_ != text_.size()) throw Malformed{};
    return root;
  }

 private:
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void expect(char c) {
    if (peek() != c) throw Malformed{};
    ++pos_;
  }
  void string() {
    expect('"');
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    expect('"');
  }
  Node value(int depth) {
    if (depth > kMaxDepth) throw Malformed{};
    Node n;
    n.begin = pos_;
    const char c = peek();
    if (c == '{' || c == '[') {
      n.kind = c;
      ++pos_;
      skip_ws();
      const char close = c == '{' ? '}' : ']';
      if (peek() != close) {
        for (;;) {
          if (c == '{') {
            Node::Member m;
            m.key_begin = pos_;
            string();
            m.key_end = pos_;
            m.key = Json::parse(text_.substr(m.key_begin, m.key_end - m.key_begin)).get<std::string>();
            skip_ws();
            expect(':');
            skip_ws();
            m.value = value(depth + 1);
            n.members.push_back(std::move(m));
          } else {
            n.elements.push_back(value(depth + 1));
          }
          skip_ws();
          if (peek() != ',') break;
          ++pos_;
          skip_ws();
        }
      }
      expect(close);
    } else if (c == '"') {
      string();
    } else {
      while (pos_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[pos_]) == std::string_view::npos) ++pos_;
      if (pos_ == n.begin) throw Malformed{};
    }
    n.end = pos_;
    return n;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The file's own way of writing: indentation unit, line end and what follows a key.
struct Style {
  char indent_char = ' ';
  int indent_width = 0;  // 0: the file is written on one line
  std::string eol = "\n";
  std::string colon = ": ";
};

Style style_of(std::string_view text, const Node& root) {
  Style s;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') s.eol = "\r\n";
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    size_t at = nl + 1;
    if (at >= text.size() || (text[at] != ' ' && text[at] != '\t')) continue;
    size_t run = at;
    while (run < text.size() && text[run] == text[at]) ++run;
    s.indent_char = text[at];
    s.indent_width = static_cast<int>(run - at);
    break;
  }
  // The first member of any object shows the spacing around the colon.
  std::vector<const Node*> todo{&root};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (!n->members.empty()) {
      const auto& m = n->members.front();
      s.colon = std::string(text.substr(m.key_end, m.value.begin - m.key_end));
      return s;
    }
    for (const auto& e : n->elements) todo.push_back(&e);
  }
  if (s.indent_width == 0) s.colon = ":";
  return s;
}

class Editor {
 public:
  Editor(std::string_view text, Style style) : text_(text), style_(std::move(style)) {}

  // The text of `node` (holding `old`) once it holds `now`; `level` is the depth of the
  // line the value starts on.
  std::string patched(const Node& node, const Json& old, const Json& now, int level) const {
    if (old == now) return std::string(slice(node.begin, node.end));
    if (node.kind == '{' && now.is_object() && old.is_object()) return patched_object(node, old, now, level);
    if (node.kind == '[' && now.is_array() && old.is_array()) return patched_array(node, old, now, level);
    return render(now, level);
  }

 private:
  struct Item {
    std::optional<size_t> original;  // index of the member or element it was
    std::string text;
  };

  std::string_view slice(size_t a, size_t b) const { return text_.substr(a, b - a); }

  std::string indent(int level) const {
    return std::string(static_cast<size_t>(level * style_.indent_width), style_.indent_char);
  }

  std::string render(const Json& v, int level) const {
    if (style_.indent_width == 0) return v.dump();
    std::string dumped = v.dump(style_.indent_width, style_.indent_char);
    // Line breaks in the dump are all structural: breaks inside strings are escaped.
    std::string out;
    out.reserve(dumped.size());
    const std::string next_line = style_.eol + indent(level);
    for (char c : dumped) {
      if (c == '\n') {
        out += next_line;
      } else {
        out += c;
      }
    }
    return out;
  }

  // Joins the items between the container's brackets. A kept item keeps the separator that
  // followed it when its original neighbour follows it still; every other gap is the
  // container's usual one.
  std::string join(const Node& node, const std::vector<std::pair<size_t, size_t>>& spans, const std::vector<Item>& items,
                   int level) const {
    const char open = node.kind;
    const char close = open == '{' ? '}' : ']';
    if (items.empty()) return std::string{open, close};
    std::string head, tail, sep;
    if (!spans.empty()) {
      head = std::string(slice(node.begin, spans.front().first));
      tail = std::string(slice(spans.back().second, node.end));
      sep = spans.size() > 1 ? std::string(slice(spans[0].second, spans[1].first)) : "," + head.substr(1);
    } else if (style_.indent_width == 0) {
      head = std::string(1, open);
      tail = std::string(1, close);
      sep = ",";
    } else {
      head = open + style_.eol + indent(level + 1);
      tail = style_.eol + indent(level) + close;
      sep = "," + style_.eol + indent(level + 1);
    }
    std::string out = head;
    for (size_t k = 0; k < items.size(); ++k) {
      if (k > 0) {
        const auto& prev = items[k - 1].original;
        const auto& cur = items[k].original;
        out += prev && cur && *cur == *prev + 1 ? std::string(slice(spans[*prev].second, spans[*cur].first)) : sep;
      }
      out += items[k].text;
    }
    return out + tail;
  }

  std::string patched_object(const Node& node, const Json& old, const Json& now, int level) const {
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<Item> items;
    std::set<std::string_view> present;
    for (size_t i = 0; i < node.members.size(); ++i) {
      const auto& m = node.members[i];
      spans.emplace_back(m.key_begin, m.value.end);
      present.insert(m.key);
      auto it = now.find(m.key);
      if (it == now.end()) continue;
      items.push_back({i, std::string(slice(m.key_begin, m.value.begin)) + patched(m.value, old.at(m.key), *it, level + 1)});
    }
    for (const auto& [key, value] : now.items()) {
      if (present.contains(key)) continue;
      items.push_back({std::nullopt, Json(key).dump() + style_.colon +
                                         render(value, level + 1)});
    }
    return join(node, spans, items, level);
  }

  // Equal runs at both ends stay; in between, elements pair up by position and the rest
  // are dropped or added, so an append, a removal or one changed element touch only it.
  std::string patched_array(const Node& node, const Json& old, const Json& now, int level) const {
    const size_t n = node.elements.size(), m = now.size();
    size_t prefix = 0;
    while (prefix < n && prefix < m && old[prefix] == now[prefix]) ++prefix;
    size_t suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix && old[n - 1 - suffix] == now[m - 1 - suffix]) ++suffix;
    std::vector<std::pair<size_t, size_t>> spans;
    for (const auto& e : node.elements) spans.emplace_back(e.begin, e.end);
    std::vector<Item> items;
    auto keep = [&](size_t i) { items.push_back({i, std::string(slice(node.elements[i].begin, node.elements[i].end))}); };
    for (size_t i = 0; i < prefix; ++i) keep(i);
    const size_t old_mid = n - prefix - suffix, new_mid = m - prefix - suffix;
    for (size_t k = 0; k < std::min(old_mid, new_mid); ++k) {
      const size_t i = prefix + k;
      items.push_back({i, patched(node.elements[i], old[i], now[i], level + 1)});
    }
    for (size_t k = old_mid; k < new_mid; ++k) items.push_back({std::nullopt, render(now[prefix + k], level + 1)});
    for (size_t i = n - suffix; i < n; ++i) keep(i);
    return join(node, spans, items, level);
  }

  std::string_view text_;
  Style style_;
};

bool has_duplicate_keys(const Node& node) {
  std::set<std::string_view> seen;
  for (const auto& m : node.members) {
    if (!seen.insert(m.key).second || has_duplicate_keys(m.value)) return true;
  }
  for (const auto& e : node.elements) {
    if (has_duplicate_keys(e)) return true;
  }
  return false;
}

}  // namespace

std::string edit_json_text(std::string_view original, const nlohmann::json& updated) {
  auto whole = [&] { return updated.dump(2); };
  Node root;
  Json old;
  try {
    root = Scanner(original).document();
    old = Json::parse(original);
  } catch (...) {
    return whole();
  }
  // Which of two equal keys a reader takes is its own choice; such a file is written anew.
  if (has_duplicate_keys(root)) return whole();
  const Style style = style_of(original, root);
  Editor editor(original, style);
  return std::string(original.substr(0, root.begin)) + editor.patched(root, old, updated, 0) +
         std::string(original.substr(root.end));
}

}  // namespace tw::config_files
