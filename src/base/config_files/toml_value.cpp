#include <cmath>

#include "base/config_files/toml_doc.h"

namespace tw::config_files {

TomlValue TomlValue::string(std::string s) {
  TomlValue v(Kind::kString);
  v.text_ = std::move(s);
  return v;
}

TomlValue TomlValue::integer(int64_t i) {
  TomlValue v(Kind::kInteger);
  v.integer_ = i;
  return v;
}

TomlValue TomlValue::floating(double d) {
  TomlValue v(Kind::kFloat);
  v.floating_ = d;
  return v;
}

TomlValue TomlValue::boolean(bool b) {
  TomlValue v(Kind::kBoolean);
  v.boolean_ = b;
  return v;
}

TomlValue TomlValue::datetime(std::string text) {
  TomlValue v(Kind::kDateTime);
  v.text_ = std::move(text);
  return v;
}

TomlValue TomlValue::array(std::vector<TomlValue> elements) {
  TomlValue v(Kind::kArray);
  v.elements_ = std::move(elements);
  return v;
}

TomlValue TomlValue::inline_table(Entries entries) { return table(std::move(entries), TableForm::kInline); }

TomlValue TomlValue::table(Entries entries, TableForm form) {
  TomlValue v(Kind::kTable);
  v.form_ = form;
  v.entries_ = std::move(entries);
  return v;
}

TomlValue TomlValue::array_of_tables(std::vector<TomlValue> tables) {
  TomlValue v(Kind::kArrayOfTables);
  v.elements_ = std::move(tables);
  return v;
}

const std::string* TomlValue::as_string() const {
  return kind_ == Kind::kString || kind_ == Kind::kDateTime ? &text_ : nullptr;
}

std::optional<int64_t> TomlValue::as_integer() const {
  if (kind_ != Kind::kInteger) return std::nullopt;
  return integer_;
}

std::optional<double> TomlValue::as_float() const {
  if (kind_ != Kind::kFloat) return std::nullopt;
  return floating_;
}

std::optional<bool> TomlValue::as_boolean() const {
  if (kind_ != Kind::kBoolean) return std::nullopt;
  return boolean_;
}

const TomlValue* TomlValue::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

TomlValue& TomlValue::set(std::string key, TomlValue value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return v;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return entries_.back().second;
}

TomlValue& TomlValue::push_back(TomlValue value) {
  elements_.push_back(std::move(value));
  return elements_.back();
}

bool operator==(const TomlValue& a, const TomlValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case TomlValue::Kind::kString:
    case TomlValue::Kind::kDateTime: return a.text_ == b.text_;
    case TomlValue::Kind::kInteger: return a.integer_ == b.integer_;
    case TomlValue::Kind::kFloat:
      if (std::isnan(a.floating_) && std::isnan(b.floating_)) return true;
      return a.floating_ == b.floating_ && std::signbit(a.floating_) == std::signbit(b.floating_);
    case TomlValue::Kind::kBoolean: return a.boolean_ == b.boolean_;
    case TomlValue::Kind::kArray:
    case TomlValue::Kind::kArrayOfTables: return a.elements_ == b.elements_;
    case TomlValue::Kind::kTable:
      if (a.entries_.size() != b.entries_.size()) return false;
      for (const auto& [k, v] : a.entries_) {
        const TomlValue* other = b.find(k);
        if (!other || !(*other == v)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace tw::config_files
