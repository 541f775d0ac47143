// dsh questions as the window shows them, and the answer entries sent back for them.
#include "drivers/dsh/dsh.h"
#include "drivers/dsh/json_access.h"

namespace tw::dsh {

using namespace detail;

namespace {

// Blank as a person reads it: nothing but white space, Unicode spaces included (the
// full-width space of a Chinese keyboard is the common one).
bool is_blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    static constexpr std::string_view kSpaces[] = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    bool matched = false;
    for (auto sp : kSpaces) {
      if (s.substr(i, sp.size()) == sp) {
        i += sp.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace

std::optional<Json> normalize_dsh_question(const Json& question) {
  const std::string* id = str_ptr(field(question, "id"));
  if (id == nullptr) return std::nullopt;
  const Json* header = field(question, "header");
  const Json* multi = field(question, "multiSelect");
  const Json* options = field(question, "options");
  return Json{{"id", *id},
              {"header", str_ptr(header) ? *str_ptr(header) : std::string("DeepSeek Harness")},
              {"question", text_of(&question, "question")},
              {"multiSelect", multi != nullptr && multi->is_boolean() ? multi->get<bool>() : false},
              {"options", options != nullptr ? *options : Json::array()}};
}

std::vector<std::string> dsh_option_labels(const Json& options) {
  std::vector<std::string> labels;
  if (!options.is_array()) return labels;
  for (const auto& option : options) {
    if (const std::string* label = str_ptr(field(option, "label"))) labels.push_back(*label);
  }
  return labels;
}

Json dsh_answer_entry(std::string_view id, const Json& value, const std::vector<std::string>& labels) {
  Json entry = {{"id", std::string(id)}, {"selected", Json::array()}};
  if (value.is_string()) {
    // A typed answer is the user's own words, never matched against the options.
    const auto& text = value.get_ref<const std::string&>();
    if (!is_blank(text)) entry["custom"] = text;
    return entry;
  }
  if (!value.is_array()) return entry;
  std::vector<std::string> custom;
  for (const auto& member : value) {
    if (!member.is_string()) continue;
    const auto& text = member.get_ref<const std::string&>();
    if (std::find(labels.begin(), labels.end(), text) != labels.end()) {
      auto& selected = entry["selected"];
      if (std::find(selected.begin(), selected.end(), member) == selected.end()) selected.push_back(text);
    } else if (!is_blank(text)) {
      custom.push_back(text);
    }
  }
  if (!custom.empty()) {
    std::string joined;
    for (size_t i = 0; i < custom.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += custom[i];
    }
    entry["custom"] = std::move(joined);
  }
  return entry;
}

Json dsh_question_answer(const Json& question, const Json& answers) {
  std::string id;
  if (const std::string* s = str_ptr(field(question, "id"))) {
    id = *s;
  } else if (const std::string* q = str_ptr(field(question, "question"))) {
    id = *q;
  }
  const std::string text = text_of(&question, "question");
  const Json* options = array_ptr(field(question, "options"));
  std::vector<std::string> labels = options ? dsh_option_labels(*options) : std::vector<std::string>{};
  const Json* value = field(answers, text);
  if (value == nullptr) value = field(answers, id);
  static const Json kNull;
  return dsh_answer_entry(id, value ? *value : kNull, labels);
}

}  // namespace tw::dsh
