// TomlDocument: the statements of the concrete syntax tree are the only state; the
// index (which key lives where, which table each header opens) is rebuilt from them
// after every edit, which also re-checks the TOML rules on the result.
#include "base/config_files/toml_doc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "base/config_files/toml_cst.h"
#include "base/core/core.h"

namespace tw::config_files {

using cst::Statement;
using Form = TomlValue::TableForm;
using SKind = Statement::Kind;

namespace {

// ---------------------------------------------------------------------------
// Rendering new text

bool is_bare(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

void append_escaped(std::string& out, char c, bool keep_newline, const std::string& nl) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '\n':
      out += keep_newline ? nl : "\\n";
      return;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        static const char* kHex = "0123456789ABCDEF";
        out += "\\u00";
        out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
        out += kHex[static_cast<unsigned char>(c) & 0xf];
      } else {
        out += c;
      }
  }
}

std::string render_basic(std::string_view s) {
  std::string out = "\"";
  for (char c : s) append_escaped(out, c, false, "");
  return out + "\"";
}

bool has_control(std::string_view s, bool allow_newline) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\t' || (allow_newline && c == '\n')) continue;
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool literal_safe(std::string_view s) {
  return s.find('\'') == std::string_view::npos && !has_control(s, false);
}

std::string render_key(std::string_view name) { return is_bare(name) ? std::string(name) : render_basic(name); }

std::string render_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '.';
    out += render_key(n);
  }
  return out;
}

std::string render_plain_string(std::string_view s) {
  // A string with quotes or backslashes reads better in literal quotes when it can be.
  bool awkward = s.find('"') != std::string_view::npos || s.find('\\') != std::string_view::npos;
  if (awkward && literal_safe(s)) return "'" + std::string(s) + "'";
  return render_basic(s);
}

std::string render_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string render_inline(const TomlValue& v);

std::string render_table_inline(const TomlValue& v) {
  if (v.entries().empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, e] : v.entries()) {
    if (!first) out += ", ";
    first = false;
    out += render_key(k) + " = " + render_inline(e);
  }
  return out + " }";
}

std::string render_inline(const TomlValue& v) {
  switch (v.kind()) {
    case TomlValue::Kind::kString: return render_plain_string(*v.as_string());
    case TomlValue::Kind::kInteger: return std::to_string(*v.as_integer());
    case TomlValue::Kind::kFloat: return render_float(*v.as_float());
    case TomlValue::Kind::kBoolean: return *v.as_boolean() ? "true" : "false";
    case TomlValue::Kind::kDateTime: {
      const std::string& text = *v.as_string();
      bool ok = false;
      try {
        ok = cst::parse_value_text(text).type == cst::Value::Type::kDateTime;
      } catch (const cst::ParseError&) {
        // Text that is not a TOML value is refused below.
      }
      if (!ok) throw AppError::invalid("not a TOML date or time: " + text);
      return text;
    }
    case TomlValue::Kind::kArray:
    case TomlValue::Kind::kArrayOfTables: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.elements()) {
        if (!first) out += ", ";
        first = false;
        out += render_inline(e);
      }
      return out + "]";
    }
    case TomlValue::Kind::kTable: return render_table_inline(v);
  }
  return {};
}

// Values written as [sections] rather than on a key's line.
bool is_section_form(const TomlValue& v) { return v.is_array_of_tables() || v.is_table(); }

// `value` as it must be written where no [section] can go (inside inline tables and
// dotted keys).
TomlValue as_inline(const TomlValue& v) {
  if (v.is_table_like()) {
    TomlValue::Entries entries;
    for (const auto& [k, e] : v.entries()) entries.emplace_back(k, as_inline(e));
    return TomlValue::inline_table(std::move(entries));
  }
  if (v.is_array() || v.is_array_of_tables()) {
    std::vector<TomlValue> elements;
    for (const auto& e : v.elements()) elements.push_back(as_inline(e));
    return TomlValue::array(std::move(elements));
  }
  return v;
}

// [header] sections for a table (or one array-of-tables element) and its sub-tables.
void render_sections(std::string& out, const std::string& header, const TomlValue& t, bool element,
                     const std::string& nl, bool& first) {
  std::vector<const std::pair<std::string, TomlValue>*> values;
  std::vector<const std::pair<std::string, TomlValue>*> subs;
  for (const auto& e : t.entries()) (is_section_form(e.second) ? subs : values).push_back(&e);
  if (element || !values.empty() || subs.empty()) {
    if (!first) out += nl;
    first = false;
    out += element ? "[[" + header + "]]" : "[" + header + "]";
    out += nl;
    for (const auto* e : values) out += render_key(e->first) + " = " + render_inline(e->second) + nl;
  }
  for (const auto* e : subs) {
    std::string sub = header + "." + render_key(e->first);
    if (e->second.is_array_of_tables()) {
      for (const auto& el : e->second.elements()) render_sections(out, sub, el, true, nl, first);
    } else {
      render_sections(out, sub, e->second, false, nl, first);
    }
  }
}

// ---------------------------------------------------------------------------
// Reading the syntax tree as values

void set_nested(TomlValue& table, const std::vector<std::string>& names, size_t i, TomlValue v) {
  if (i + 1 == names.size()) {
    table.set(names[i], std::move(v));
    return;
  }
  const TomlValue* existing = table.find(names[i]);
  TomlValue child = existing ? *existing : TomlValue::inline_table();
  set_nested(child, names, i + 1, std::move(v));
  table.set(names[i], std::move(child));
}

TomlValue from_cst(const cst::Value& c) {
  using T = cst::Value::Type;
  switch (c.type) {
    case T::kString: return TomlValue::string(c.str);
    case T::kInteger: return TomlValue::integer(c.integer);
    case T::kFloat: return TomlValue::floating(c.floating);
    case T::kBoolean: return TomlValue::boolean(c.boolean);
    case T::kDateTime: return TomlValue::datetime(c.str);
    case T::kArray: {
      std::vector<TomlValue> elements;
      for (const auto& it : c.items) elements.push_back(from_cst(it.value));
      return TomlValue::array(std::move(elements));
    }
    case T::kInlineTable: {
      TomlValue t = TomlValue::inline_table();
      for (const auto& e : c.entries) set_nested(t, e.key.names, 0, from_cst(e.value));
      return t;
    }
  }
  return {};
}

bool has_newline(std::string_view s) { return s.find('\n') != std::string_view::npos; }

// A string in the style the old one was written in, where the content allows it.
std::string render_string_like(const cst::Value& old, const std::string& s, const std::string& nl) {
  switch (old.style) {
    case cst::StringStyle::kLiteral: return literal_safe(s) ? "'" + s + "'" : render_basic(s);
    case cst::StringStyle::kBasic: return render_basic(s);
    case cst::StringStyle::kMultiBasic:
    case cst::StringStyle::kMultiLiteral: {
      bool lead = old.raw.size() > 3 && (old.raw[3] == '\n' || old.raw[3] == '\r');
      lead = lead || (!s.empty() && s[0] == '\n');
      bool literal = old.style == cst::StringStyle::kMultiLiteral && !has_control(s, true) &&
                     s.find("'''") == std::string::npos && (s.empty() || s.back() != '\'');
      std::string out = literal ? "'''" : "\"\"\"";
      if (lead) out += nl;
      for (char c : s) {
        if (literal) {
          out += c == '\n' ? nl : std::string(1, c);
        } else {
          append_escaped(out, c, true, nl);
        }
      }
      return out + (literal ? "'''" : "\"\"\"");
    }
  }
  return render_basic(s);
}

cst::Value parse_rendered_value(const std::string& text) {
  try {
    return cst::parse_value_text(text);
  } catch (const cst::ParseError& e) {
    throw AppError::invalid(std::string("value cannot be written as TOML: ") + e.what());
  }
}

std::vector<Statement> parse_rendered_lines(const std::string& text) {
  try {
    return cst::parse_document(text).statements;
  } catch (const cst::ParseError& e) {
    throw AppError::invalid(std::string("value cannot be written as TOML: ") + e.what());
  }
}

void inline_remove_entry(cst::Value& v, size_t idx) {
  auto& es = v.entries;
  if (es.size() == 1) {
    es.clear();
    v.close_ws.clear();
    return;
  }
  if (idx == 0) {
    es[1].before = es[0].before;
  } else if (idx + 1 == es.size()) {
    es[idx - 1].after = es[idx].after;
  }
  es.erase(es.begin() + static_cast<ptrdiff_t>(idx));
}

void inline_append(cst::Value& v, const std::vector<std::string>& names, const TomlValue& value) {
  cst::InlineEntry e;
  e.key.names = names;
  e.key.raw = render_names(names);
  e.value = parse_rendered_value(render_inline(value));
  auto& es = v.entries;
  if (es.empty()) {
    e.before = " ";
    e.before_eq = " ";
    e.after_eq = " ";
    e.after = " ";
    v.close_ws.clear();
  } else {
    cst::InlineEntry& last = es.back();
    e.before_eq = last.before_eq;
    e.after_eq = last.after_eq;
    e.before = es.size() >= 2 ? es[1].before : (last.before.empty() ? " " : last.before);
    e.after = last.after;
    last.after = es.size() >= 2 ? es[es.size() - 2].after : "";
  }
  es.push_back(std::move(e));
}

// Rewrites `c` to hold `v`, keeping as much of its text as the new value allows.
void assign(cst::Value& c, const TomlValue& v, const std::string& nl) {
  using T = cst::Value::Type;
  if (from_cst(c) == v && (v.is_inline_table() == (c.type == T::kInlineTable))) return;
  if (c.type == T::kString && v.is_string()) {
    c = parse_rendered_value(render_string_like(c, *v.as_string(), nl));
    return;
  }
  if (c.type == T::kArray && v.is_array() && !c.items.empty() && !v.elements().empty()) {
    size_t n_old = c.items.size();
    size_t n_new = v.elements().size();
    for (size_t i = 0; i < std::min(n_old, n_new); ++i) assign(c.items[i].value, v.elements()[i], nl);
    if (n_new < n_old) {
      std::string tail = c.items.back().after;
      c.items.resize(n_new);
      if (!c.trailing_comma) c.items.back().after = tail;
    } else if (n_new > n_old) {
      std::string before = n_old >= 2 ? c.items[n_old - 1].before
                                      : (has_newline(c.items[0].before) ? c.items[0].before : " ");
      std::string tail = c.items.back().after;
      if (!c.trailing_comma) c.items.back().after = n_old >= 2 ? c.items[n_old - 2].after : "";
      for (size_t i = n_old; i < n_new; ++i) {
        cst::ArrayItem it;
        it.before = before;
        it.value = parse_rendered_value(render_inline(v.elements()[i]));
        c.items.push_back(std::move(it));
      }
      if (!c.trailing_comma) c.items.back().after = tail;
    }
    return;
  }
  if (c.type == T::kInlineTable && v.is_table_like()) {
    bool dotted = std::any_of(c.entries.begin(), c.entries.end(),
                              [](const cst::InlineEntry& e) { return e.key.names.size() != 1; });
    if (!dotted) {
      for (size_t i = c.entries.size(); i-- > 0;) {
        const TomlValue* nv = v.find(c.entries[i].key.names[0]);
        if (nv) {
          assign(c.entries[i].value, as_inline(*nv), nl);
        } else {
          inline_remove_entry(c, i);
        }
      }
      for (const auto& [k, e] : v.entries()) {
        const auto& key = k;  // a lambda may not capture a structured binding on every compiler
        bool present = std::any_of(c.entries.begin(), c.entries.end(),
                                   [&](const cst::InlineEntry& x) { return x.key.names[0] == key; });
        if (!present) inline_append(c, {k}, as_inline(e));
      }
      return;
    }
  }
  c = parse_rendered_value(render_inline(as_inline(v)));
}

std::string path_text(const TomlPath& path, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < path.size(); ++i) {
    if (path[i].is_index()) {
      out += "[" + std::to_string(path[i].index()) + "]";
    } else {
      if (!out.empty()) out += '.';
      out += render_key(path[i].key());
    }
  }
  return out.empty() ? "(root)" : out;
}

bool is_blank(const Statement& s) { return s.kind == SKind::kTrivia && s.trailing.empty(); }
bool is_comment_line(const Statement& s) { return s.kind == SKind::kTrivia && !s.trailing.empty(); }
bool is_header(const Statement& s) { return s.kind == SKind::kTable || s.kind == SKind::kArrayTable; }

}  // namespace

// ---------------------------------------------------------------------------
// The index

struct Node {
  enum class Kind { kTable, kArrayOfTables, kValue };
  Kind kind = Kind::kTable;
  Form form = Form::kRoot;
  Node* parent = nullptr;
  std::string name;  // key under the parent table; empty for array-of-tables elements
  std::vector<std::unique_ptr<Node>> children;  // table entries in order, or array elements
  int stmt = -1;     // header of a [section] or element; the defining key-value statement otherwise
  int section = -1;  // the header whose body holds this node's statement (-1: the root body)
  // Dotted tables: names relative to the section's table. Nodes inside an inline table:
  // names relative to `inline_owner`.
  std::vector<std::string> prefix;
  cst::Value* value = nullptr;         // values, and inline tables that are a value themselves
  cst::Value* inline_owner = nullptr;  // the inline table whose entries define this node

  Node* find(std::string_view key) const {
    for (const auto& c : children) {
      if (c->name == key) return c.get();
    }
    return nullptr;
  }
  Node* add(std::unique_ptr<Node> n) {
    n->parent = this;
    children.push_back(std::move(n));
    return children.back().get();
  }
  bool within(const Node* ancestor) const {
    for (const Node* n = this; n; n = n->parent) {
      if (n == ancestor) return true;
    }
    return false;
  }
  bool is_table(Form f) const { return kind == Kind::kTable && form == f; }
};

namespace {

class IndexBuilder {
 public:
  IndexBuilder(std::vector<Statement>& st, std::vector<Node*>& leaf) : st_(st), leaf_(leaf) {}

  std::unique_ptr<Node> build() {
    auto root = std::make_unique<Node>();
    leaf_.assign(st_.size(), nullptr);
    Node* cur = root.get();
    int section = -1;
    size_t line = 1;
    for (size_t i = 0; i < st_.size(); ++i) {
      Statement& s = st_[i];
      line_ = line;
      column_ = s.indent.size() + 1;
      if (s.kind == SKind::kTable || s.kind == SKind::kArrayTable) {
        cur = header(root.get(), s, static_cast<int>(i));
        section = static_cast<int>(i);
        leaf_[i] = cur;
      } else if (s.kind == SKind::kKeyValue) {
        leaf_[i] = key_value(cur, s, static_cast<int>(i), section);
      }
      std::string text;
      cst::print_statement(s, text);
      line += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return root;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw cst::ParseError("TOML parse error at line " + std::to_string(line_) + ", column " +
                          std::to_string(column_) + ": " + what);
  }

  static std::unique_ptr<Node> table(std::string name, Form form, int stmt) {
    auto n = std::make_unique<Node>();
    n->name = std::move(name);
    n->form = form;
    n->stmt = stmt;
    return n;
  }

  Node* header(Node* root, Statement& s, int i) {
    const auto& names = s.key.names;
    Node* node = root;
    for (size_t j = 0; j + 1 < names.size(); ++j) {
      Node* child = node->find(names[j]);
      if (!child) {
        child = node->add(table(names[j], Form::kImplicit, i));
      } else if (child->kind == Node::Kind::kArrayOfTables) {
        child = child->children.back().get();
      } else if (child->kind != Node::Kind::kTable || child->form == Form::kInline) {
        fail("cannot define table '" + s.key.raw + "': '" + names[j] + "' is already a value");
      }
      node = child;
    }
    Node* child = node->find(names.back());
    if (s.kind == SKind::kArrayTable) {
      if (!child) {
        auto aot = std::make_unique<Node>();
        aot->kind = Node::Kind::kArrayOfTables;
        aot->name = names.back();
        aot->stmt = i;
        child = node->add(std::move(aot));
      } else if (child->kind != Node::Kind::kArrayOfTables) {
        fail("cannot define array of tables '" + s.key.raw + "': the key is already defined");
      }
      Node* el = child->add(table("", Form::kHeader, i));
      el->section = i;
      return el;
    }
    if (!child) {
      child = node->add(table(names.back(), Form::kHeader, i));
    } else if (child->is_table(Form::kImplicit)) {
      child->form = Form::kHeader;
      child->stmt = i;
    } else {
      fail("table '" + s.key.raw + "' is defined more than once");
    }
    child->section = i;
    return child;
  }

  Node* key_value(Node* cur, Statement& s, int i, int section) {
    const auto& names = s.key.names;
    Node* node = cur;
    for (size_t j = 0; j + 1 < names.size(); ++j) {
      Node* child = node->find(names[j]);
      if (!child) {
        auto t = table(names[j], Form::kDotted, i);
        t->section = section;
        t->prefix.assign(names.begin(), names.begin() + static_cast<ptrdiff_t>(j) + 1);
        child = node->add(std::move(t));
      } else if (!child->is_table(Form::kDotted) || child->section != section) {
        fail("cannot add key '" + s.key.raw + "': '" + names[j] + "' is already defined");
      }
      node = child;
    }
    if (node->find(names.back())) fail("duplicate key '" + s.key.raw + "'");
    Node* leaf = value_node(node, names.back(), s.value, i, nullptr, names);
    leaf->section = section;
    return leaf;
  }

  Node* value_node(Node* parent, const std::string& name, cst::Value& v, int stmt, cst::Value* owner,
                   const std::vector<std::string>& prefix) {
    auto n = std::make_unique<Node>();
    n->name = name;
    n->stmt = stmt;
    n->value = &v;
    n->inline_owner = owner;
    n->prefix = prefix;
    if (v.type == cst::Value::Type::kInlineTable) {
      n->form = Form::kInline;
      Node* t = parent->add(std::move(n));
      inline_children(t, v, stmt);
      return t;
    }
    n->kind = Node::Kind::kValue;
    return parent->add(std::move(n));
  }

  void inline_children(Node* table_node, cst::Value& v, int stmt) {
    for (auto& e : v.entries) {
      const auto& names = e.key.names;
      Node* node = table_node;
      for (size_t j = 0; j + 1 < names.size(); ++j) {
        Node* child = node->find(names[j]);
        if (!child) {
          auto t = table(names[j], Form::kInline, stmt);
          t->inline_owner = &v;
          t->prefix.assign(names.begin(), names.begin() + static_cast<ptrdiff_t>(j) + 1);
          child = node->add(std::move(t));
        } else if (!child->is_table(Form::kInline) || child->value || child->inline_owner != &v) {
          fail("cannot add key '" + e.key.raw + "' to the inline table: '" + names[j] + "' is already defined");
        }
        node = child;
      }
      if (node->find(names.back())) fail("duplicate key '" + e.key.raw + "' in an inline table");
      value_node(node, names.back(), e.value, stmt, &v, names);
    }
  }

  std::vector<Statement>& st_;
  std::vector<Node*>& leaf_;
  size_t line_ = 1;
  size_t column_ = 1;
};

TomlValue node_value(const Node& n) {
  if (n.kind == Node::Kind::kValue) return from_cst(*n.value);
  if (n.kind == Node::Kind::kArrayOfTables) {
    std::vector<TomlValue> elements;
    for (const auto& c : n.children) elements.push_back(node_value(*c));
    return TomlValue::array_of_tables(std::move(elements));
  }
  TomlValue::Entries entries;
  for (const auto& c : n.children) entries.emplace_back(c->name, node_value(*c));
  return TomlValue::table(std::move(entries), n.form);
}

}  // namespace

// ---------------------------------------------------------------------------

struct TomlDocument::Impl {
  bool bom = false;
  std::string nl = "\n";
  std::vector<Statement> st;
  std::unique_ptr<Node> root;
  std::vector<Node*> leaf;  // per statement: the table a header opens, the node a key-value defines

  void rebuild() { root = IndexBuilder(st, leaf).build(); }

  std::string text() const {
    std::string out = bom ? "\xEF\xBB\xBF" : "";
    for (const auto& s : st) cst::print_statement(s, out);
    return out;
  }

  // Runs an edit; on failure the statements are restored.
  void edit(const std::function<void()>& fn) {
    std::vector<Statement> saved = st;
    try {
      fn();
      rebuild();
      apply_implicit();
    } catch (...) {
      st = std::move(saved);
      rebuild();
      throw;
    }
  }

  // --- sections -------------------------------------------------------------

  size_t decor_start(size_t h) const {
    size_t j = h;
    while (j > 0 && is_comment_line(st[j - 1])) --j;
    return j;
  }
  int next_header(int h) const {
    for (size_t k = static_cast<size_t>(h + 1); k < st.size(); ++k) {
      if (is_header(st[k])) return static_cast<int>(k);
    }
    return -1;
  }
  size_t section_begin(int h) const { return h < 0 ? 0 : decor_start(static_cast<size_t>(h)); }
  size_t section_end(int h) const {
    int k = next_header(h);
    return k < 0 ? st.size() : decor_start(static_cast<size_t>(k));
  }
  // Headers (and -1 for the root body) of the sections that belong to `n`'s subtree.
  std::vector<int> subtree_sections(const Node* n) const {
    std::vector<int> out;
    if (n == root.get()) out.push_back(-1);
    for (size_t i = 0; i < st.size(); ++i) {
      if (is_header(st[i]) && leaf[i]->within(n)) out.push_back(static_cast<int>(i));
    }
    return out;
  }
  size_t subtree_end(const Node* n) const {
    size_t end = 0;
    for (int h : subtree_sections(n)) end = std::max(end, section_end(h));
    return end;
  }

  // --- inserting and erasing ------------------------------------------------

  Statement blank_line() const {
    Statement s;
    s.newline = nl;
    return s;
  }

  void insert(size_t at, std::vector<Statement> add, bool blank_before, bool blank_after) {
    if (add.empty()) return;
    if (blank_before && at > 0 && !is_blank(st[at - 1])) add.insert(add.begin(), blank_line());
    if (blank_after && at < st.size() && !is_blank(st[at])) add.push_back(blank_line());
    if (at == st.size() && at > 0 && st[at - 1].newline.empty()) {
      // Keep a file that ended without a line end that way.
      st[at - 1].newline = nl;
      add.back().newline.clear();
    }
    st.insert(st.begin() + static_cast<ptrdiff_t>(at), std::make_move_iterator(add.begin()),
              std::make_move_iterator(add.end()));
  }

  // Erases the marked statements; returns where `pos` ends up.
  size_t erase_marked(const std::vector<bool>& kill, size_t pos) {
    std::vector<Statement> kept;
    size_t new_pos = 0;
    for (size_t i = 0; i < st.size(); ++i) {
      if (i == pos) new_pos = kept.size();
      if (!kill[i]) kept.push_back(std::move(st[i]));
    }
    if (pos >= st.size()) new_pos = kept.size();
    st = std::move(kept);
    return new_pos;
  }

  void mark_range(std::vector<bool>& kill, size_t b, size_t e) const {
    for (size_t i = b; i < e; ++i) kill[i] = true;
  }

  // Marks every statement that belongs to `n` (a table, array of tables, or a value in
  // a body). Values inside inline tables are not statements; see remove_node.
  void mark_node(std::vector<bool>& kill, const Node* n) const {
    if (n->kind == Node::Kind::kValue || n->form == Form::kInline) {
      kill[static_cast<size_t>(n->stmt)] = true;
      return;
    }
    for (size_t i = 0; i < st.size(); ++i) {
      if (!leaf[i] || !leaf[i]->within(n)) continue;
      if (is_header(st[i])) {
        mark_range(kill, section_begin(static_cast<int>(i)), section_end(static_cast<int>(i)));
      } else {
        kill[i] = true;
      }
    }
  }

  Statement& stmt(int i) { return st[static_cast<size_t>(i)]; }

  // The raw header text that names `n`, as the user spelled it where possible.
  std::string header_prefix(const Node* n) const {
    if (n == root.get()) return "";
    if (n->stmt >= 0 && n->form == Form::kHeader && is_header(st[static_cast<size_t>(n->stmt)])) {
      return st[static_cast<size_t>(n->stmt)].key.raw;
    }
    std::vector<std::string> names;
    for (const Node* p = n; p && p != root.get(); p = p->parent) {
      // An element is named by its array; headers always mean the latest element.
      if (p->parent && p->parent->kind == Node::Kind::kArrayOfTables) continue;
      names.push_back(p->name);
    }
    std::reverse(names.begin(), names.end());
    return render_names(names);
  }

  static std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "." + b; }

  // --- adding ---------------------------------------------------------------

  // New [sections] for `value` (a table or an array of tables) named `rel` below `parent`.
  void add_sections(const Node* parent, const std::vector<std::string>& rel, const TomlValue& value) {
    std::string header = join(header_prefix(parent), render_names(rel));
    std::string text;
    bool first = true;
    if (value.is_array_of_tables()) {
      for (const auto& el : value.elements()) render_sections(text, header, el, true, nl, first);
    } else {
      render_sections(text, header, value, false, nl, first);
    }
    size_t at = parent == root.get() ? st.size() : subtree_end(parent);
    insert(at, parse_rendered_lines(text), true, true);
  }

  // A key-value line in the body of a [section] (or the root).
  void add_to_body(const Node* table, const std::string& key, const TomlValue& value) {
    int h = table == root.get() ? -1 : table->stmt;
    size_t start = h < 0 ? 0 : static_cast<size_t>(h) + 1;
    size_t end = section_end(h);
    int last_kv = -1;
    for (size_t i = start; i < end; ++i) {
      if (st[i].kind == SKind::kKeyValue) last_kv = static_cast<int>(i);
    }
    std::string indent = last_kv >= 0 ? stmt(last_kv).indent : "";
    auto lines = parse_rendered_lines(indent + render_key(key) + " = " + render_inline(value) + nl);
    if (last_kv >= 0) {
      insert(static_cast<size_t>(last_kv) + 1, std::move(lines), false, false);
    } else if (h >= 0) {
      insert(static_cast<size_t>(h) + 1, std::move(lines), false, false);
    } else {
      insert(end, std::move(lines), false, true);
    }
  }

  // A dotted key line next to the other lines that define the dotted table `table`.
  void add_dotted(const Node* table, const std::vector<std::string>& names, const TomlValue& value) {
    int last = -1;
    for (size_t i = 0; i < st.size(); ++i) {
      if (st[i].kind == SKind::kKeyValue && leaf[i] && leaf[i]->section == table->section &&
          leaf[i]->within(table)) {
        last = static_cast<int>(i);
      }
    }
    std::vector<std::string> rel = table->prefix;
    rel.insert(rel.end(), names.begin(), names.end());
    std::string line = stmt(last).indent + render_names(rel) + " = " + render_inline(value) + nl;
    insert(static_cast<size_t>(last) + 1, parse_rendered_lines(line), false, false);
  }

  void add_inline(const Node* table, const std::vector<std::string>& names, const TomlValue& value) {
    cst::Value* owner = table->value ? table->value : table->inline_owner;
    std::vector<std::string> rel = table->value ? std::vector<std::string>{} : table->prefix;
    rel.push_back(names[0]);
    TomlValue nested = value;
    for (size_t i = names.size(); i-- > 1;) nested = TomlValue::inline_table({{names[i], nested}});
    inline_append(*owner, rel, nested);
  }

  void add(Node* cur, const std::vector<std::string>& missing, const std::string& key, const TomlValue& value) {
    std::vector<std::string> names = missing;
    names.push_back(key);
    if (cur->form == Form::kInline) return add_inline(cur, names, as_inline(value));
    if (cur->form == Form::kDotted) return add_dotted(cur, names, as_inline(value));
    if (is_section_form(value)) return add_sections(cur, names, value);
    if (!missing.empty()) return add_sections(cur, missing, TomlValue::table({{key, value}}));
    if (cur->form == Form::kImplicit) {
      // The table gets a header of its own, above its first sub-table.
      size_t at = st.size();
      for (int h : subtree_sections(cur)) at = std::min(at, section_begin(h));
      std::string text = "[" + header_prefix(cur) + "]" + nl + render_key(key) + " = " + render_inline(value) + nl;
      insert(at, parse_rendered_lines(text), true, true);
      return;
    }
    add_to_body(cur, key, value);
  }

  // --- replacing ------------------------------------------------------------

  // Returns false when the old item had to go first; the caller then adds anew.
  bool replace(Node* cur, const std::string& key, Node* existing, const TomlValue& value) {
    bool in_value_place = cur->form == Form::kInline || cur->form == Form::kDotted;
    if (existing->value && (!is_section_form(value) || in_value_place)) {
      assign(*existing->value, in_value_place ? as_inline(value) : value, nl);
      return true;
    }
    bool sections = existing->kind == Node::Kind::kArrayOfTables ||
                    existing->is_table(Form::kHeader) || existing->is_table(Form::kImplicit);
    if (sections && is_section_form(value) && !in_value_place) {
      replace_sections(cur, key, existing, value);
      return true;
    }
    remove_node(existing);
    rebuild();
    return false;
  }

  // Rewrites a [section] table or an array of tables in place: the new sections take
  // the place of the first old one.
  void replace_sections(Node* cur, const std::string& key, Node* existing, const TomlValue& value) {
    std::string header = join(header_prefix(cur), render_key(key));
    if (existing->kind == Node::Kind::kArrayOfTables) {
      header = stmt(existing->children.front()->stmt).key.raw;
    } else if (existing->form == Form::kHeader) {
      header = stmt(existing->stmt).key.raw;
    }
    std::vector<int> secs = subtree_sections(existing);
    size_t at = st.size();
    for (int h : secs) at = std::min(at, section_begin(h));

    std::vector<std::vector<Statement>> decor;  // comments above each old element's header
    bool keep_decor = existing->kind == Node::Kind::kArrayOfTables && value.is_array_of_tables() &&
                      existing->children.size() == value.elements().size();
    if (keep_decor) {
      for (const auto& el : existing->children) {
        size_t h = static_cast<size_t>(el->stmt);
        decor.emplace_back(st.begin() + static_cast<ptrdiff_t>(decor_start(h)),
                           st.begin() + static_cast<ptrdiff_t>(h));
      }
    }
    std::string old_comment;
    if (existing->kind == Node::Kind::kTable && existing->form == Form::kHeader) {
      // The comments above the table's own header stay where they are.
      at = static_cast<size_t>(existing->stmt);
      old_comment = stmt(existing->stmt).trailing;
    }

    std::vector<bool> kill(st.size(), false);
    mark_node(kill, existing);
    if (existing->kind == Node::Kind::kTable && existing->form == Form::kHeader) {
      for (size_t i = decor_start(static_cast<size_t>(existing->stmt)); i < static_cast<size_t>(existing->stmt); ++i) {
        kill[i] = false;
      }
    }
    at = erase_marked(kill, at);

    std::vector<Statement> lines;
    if (value.is_array_of_tables()) {
      for (size_t j = 0; j < value.elements().size(); ++j) {
        std::string text;
        bool first = true;
        render_sections(text, header, value.elements()[j], true, nl, first);
        auto part = parse_rendered_lines(text);
        if (j > 0) lines.push_back(blank_line());
        if (keep_decor) lines.insert(lines.end(), decor[j].begin(), decor[j].end());
        lines.insert(lines.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      }
    } else {
      std::string text;
      bool first = true;
      render_sections(text, header, value, false, nl, first);
      lines = parse_rendered_lines(text);
      if (!old_comment.empty() && !lines.empty() && lines[0].kind == SKind::kTable && lines[0].key.raw == header) {
        lines[0].trailing = old_comment;
      }
    }
    bool blank_before = !(at > 0 && is_comment_line(st[at - 1]) && !lines.empty() && is_header(lines[0]));
    insert(at, std::move(lines), blank_before, true);
  }

  // --- removing -------------------------------------------------------------

  void remove_node(const Node* n) {
    if (n->inline_owner) {
      auto& es = n->inline_owner->entries;
      for (size_t i = es.size(); i-- > 0;) {
        const auto& names = es[i].key.names;
        if (names.size() >= n->prefix.size() && std::equal(n->prefix.begin(), n->prefix.end(), names.begin())) {
          inline_remove_entry(*n->inline_owner, i);
        }
      }
      return;
    }
    bool ended_blank = !st.empty() && is_blank(st.back());
    std::vector<bool> kill(st.size(), false);
    mark_node(kill, n);
    erase_marked(kill, 0);
    // The blank line that separated the removed lines from what came before is not
    // left dangling at the end of the file.
    while (!ended_blank && !st.empty() && is_blank(st.back())) st.pop_back();
  }

  // --- implicit tables --------------------------------------------------------

  // Drops the header of every table marked implicit that now holds only sub-tables.
  void apply_implicit() {
    for (size_t i = 0; i < st.size(); ++i) {
      if (!st[i].implicit_wanted || st[i].kind != SKind::kTable) continue;
      if (!st[i].trailing.empty() && st[i].trailing.find('#') != std::string::npos) continue;
      size_t end = section_end(static_cast<int>(i));
      bool has_values = false;
      for (size_t k = i + 1; k < end; ++k) has_values = has_values || st[k].kind == SKind::kKeyValue;
      bool has_subtables = subtree_sections(leaf[i]).size() > 1;
      if (has_values || !has_subtables) continue;
      std::vector<bool> kill(st.size(), false);
      kill[i] = true;
      // Do not leave two blank lines where the header was.
      if (i + 1 < st.size() && is_blank(st[i + 1]) && (i == 0 || is_blank(st[i - 1]))) kill[i + 1] = true;
      erase_marked(kill, 0);
      rebuild();
      i = static_cast<size_t>(-1);
    }
  }

  void set_at(const TomlPath& path, const TomlValue& value) {
    Node* cur = root.get();
    size_t i = 0;
    for (; i + 1 < path.size(); ++i) {
      const TomlStep& step = path[i];
      if (cur->kind == Node::Kind::kArrayOfTables) {
        if (!step.is_index() || step.index() >= cur->children.size()) {
          throw AppError::invalid(path_text(path, i + 1) + " does not exist: " + path_text(path, i) +
                                  " is an array of tables");
        }
        cur = cur->children[step.index()].get();
        continue;
      }
      if (cur->kind == Node::Kind::kValue || step.is_index()) {
        throw AppError::invalid(path_text(path, i) + " is not a table");
      }
      Node* child = cur->find(step.key());
      if (!child) break;
      cur = child;
    }
    if (cur->kind == Node::Kind::kArrayOfTables) {
      throw AppError::invalid(path_text(path, i) + " is an array of tables");
    }
    if (cur->kind == Node::Kind::kValue) throw AppError::invalid(path_text(path, i) + " is not a table");
    std::vector<std::string> missing;
    for (size_t k = i; k + 1 < path.size(); ++k) {
      if (path[k].is_index()) throw AppError::invalid(path_text(path, k + 1) + " does not exist");
      missing.push_back(path[k].key());
    }
    const std::string& key = path.back().key();
    Node* existing = missing.empty() ? cur->find(key) : nullptr;
    if (existing && replace(cur, key, existing, value)) return;
    if (existing) return set_at(path, value);  // the old item is gone; the walk starts again
    add(cur, missing, key, value);
  }

  // --- lookups ----------------------------------------------------------------

  // The node at `path`, or nullptr. Does not descend into plain arrays.
  Node* find(const TomlPath& path) const {
    Node* n = root.get();
    for (const auto& step : path) {
      if (n->kind == Node::Kind::kValue) return nullptr;
      if (n->kind == Node::Kind::kArrayOfTables) {
        if (!step.is_index() || step.index() >= n->children.size()) return nullptr;
        n = n->children[step.index()].get();
      } else {
        if (step.is_index()) return nullptr;
        n = n->find(step.key());
        if (!n) return nullptr;
      }
    }
    return n;
  }
};

TomlDocument::TomlDocument() : impl_(std::make_unique<Impl>()) { impl_->rebuild(); }
TomlDocument::~TomlDocument() = default;
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::TomlDocument(const TomlDocument& other) : impl_(std::make_unique<Impl>()) {
  impl_->bom = other.impl_->bom;
  impl_->nl = other.impl_->nl;
  impl_->st = other.impl_->st;
  impl_->rebuild();
}
TomlDocument& TomlDocument::operator=(const TomlDocument& other) {
  if (this != &other) *this = TomlDocument(other);
  return *this;
}

TomlDocument TomlDocument::parse(std::string_view text) {
  TomlDocument doc;
  try {
    cst::Parsed parsed = cst::parse_document(text);
    doc.impl_->bom = parsed.bom;
    doc.impl_->st = std::move(parsed.statements);
    doc.impl_->rebuild();
  } catch (const cst::ParseError& e) {
    throw TomlParseError(e.what());
  }
  size_t lf = text.find('\n');
  if (lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r') doc.impl_->nl = "\r\n";
  return doc;
}

std::string TomlDocument::to_string() const { return impl_->text(); }

std::optional<TomlValue> TomlDocument::get(const TomlPath& path) const {
  const Node* n = impl_->root.get();
  size_t i = 0;
  for (; i < path.size() && n->kind != Node::Kind::kValue; ++i) {
    const TomlStep& step = path[i];
    if (n->kind == Node::Kind::kArrayOfTables) {
      if (!step.is_index() || step.index() >= n->children.size()) return std::nullopt;
      n = n->children[step.index()].get();
    } else {
      if (step.is_index()) return std::nullopt;
      n = n->find(step.key());
      if (!n) return std::nullopt;
    }
  }
  TomlValue v = node_value(*n);
  for (; i < path.size(); ++i) {
    const TomlStep& step = path[i];
    const TomlValue* next = nullptr;
    if (step.is_index()) {
      if (v.is_array() && step.index() < v.elements().size()) next = &v.elements()[step.index()];
    } else if (v.is_table_like()) {
      next = v.find(step.key());
    }
    if (!next) return std::nullopt;
    TomlValue copy = *next;
    v = std::move(copy);
  }
  return v;
}

void TomlDocument::set(const TomlPath& path, const TomlValue& value) {
  if (path.empty() || path.back().is_index()) {
    throw AppError::invalid("a TOML value is set under a key, not at " + path_text(path, path.size()));
  }
  Impl& d = *impl_;
  d.edit([&] { d.set_at(path, value); });
}

bool TomlDocument::remove(const TomlPath& path) {
  if (path.empty()) throw AppError::invalid("cannot remove the whole document");
  Impl& d = *impl_;
  const Node* n = d.find(path);
  if (!n) {
    // A key inside a plain array element is not addressable for removal.
    return false;
  }
  d.edit([&] { d.remove_node(n); });
  return true;
}

size_t TomlDocument::append_table(const TomlPath& path, const TomlValue& table) {
  if (!table.is_table_like()) throw AppError::invalid("an array of tables takes tables");
  Impl& d = *impl_;
  const Node* n = path.empty() ? nullptr : d.find(path);
  if (!n) {
    set(path, TomlValue::array_of_tables({table}));
    return 0;
  }
  if (n->kind != Node::Kind::kArrayOfTables) {
    throw AppError::invalid(path_text(path, path.size()) + " is not an array of tables");
  }
  size_t index = n->children.size();
  d.edit([&] {
    const Node* last = n->children.back().get();
    std::string header = d.stmt(last->stmt).key.raw;
    std::string text;
    bool first = true;
    TomlValue element = table;
    render_sections(text, header, element, true, d.nl, first);
    d.insert(d.subtree_end(last), parse_rendered_lines(text), true, true);
  });
  return index;
}

void TomlDocument::make_implicit(const TomlPath& path) {
  Impl& d = *impl_;
  const Node* n = d.find(path);
  if (!n || n->kind != Node::Kind::kTable || (n->form != Form::kHeader && n->form != Form::kImplicit) ||
      (n->parent && n->parent->kind == Node::Kind::kArrayOfTables)) {
    throw AppError::invalid(path_text(path, path.size()) + " is not a table with a header of its own");
  }
  if (n->form == Form::kImplicit) return;
  int h = n->stmt;
  d.edit([&] { d.stmt(h).implicit_wanted = true; });
}

}  // namespace tw::config_files
