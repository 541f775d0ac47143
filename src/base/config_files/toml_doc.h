// A lossless TOML document: parsing and printing give back the same bytes, and an edit
// rewrites only the lines it touches, so a user's config.toml keeps its comments, key
// order, quoting, spacing and line ends. TomlValue is the plain value that reads
// return and edits take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::config_files {

// A TOML value without formatting. Tables remember how they are (or are to be)
// written, because callers must tell a [section] from an inline table.
class TomlValue {
 public:
  enum class Kind { kString, kInteger, kFloat, kBoolean, kDateTime, kArray, kTable, kArrayOfTables };
  enum class TableForm {
    kInline,    // { a = 1 }
    kHeader,    // a [section] of its own (also each element of an array of tables)
    kImplicit,  // only implied by sub-table headers such as [a.b]; no header line of its own
    kDotted,    // defined by dotted keys such as a.b = 1
    kRoot,      // the document itself
  };
  using Entries = std::vector<std::pair<std::string, TomlValue>>;

  TomlValue() : TomlValue(Kind::kTable) {}  // an empty [section] table

  static TomlValue string(std::string s);
  static TomlValue integer(int64_t i);
  static TomlValue floating(double d);
  static TomlValue boolean(bool b);
  // `text` must be a TOML date, time or date-time (checked when written into a document).
  static TomlValue datetime(std::string text);
  static TomlValue array(std::vector<TomlValue> elements = {});
  static TomlValue inline_table(Entries entries = {});
  // Written as a [section] unless `form` says otherwise. Reads report the form the
  // document has (kImplicit, kDotted, kRoot included); writes treat every form but
  // kInline as a [section].
  static TomlValue table(Entries entries = {}, TableForm form = TableForm::kHeader);
  static TomlValue array_of_tables(std::vector<TomlValue> tables = {});

  Kind kind() const { return kind_; }
  TableForm form() const { return form_; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_integer() const { return kind_ == Kind::kInteger; }
  bool is_float() const { return kind_ == Kind::kFloat; }
  bool is_boolean() const { return kind_ == Kind::kBoolean; }
  bool is_datetime() const { return kind_ == Kind::kDateTime; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_array_of_tables() const { return kind_ == Kind::kArrayOfTables; }
  // Any table, inline or not.
  bool is_table_like() const { return kind_ == Kind::kTable; }
  bool is_inline_table() const { return kind_ == Kind::kTable && form_ == TableForm::kInline; }
  // A table that is not inline (a section, implied, dotted, or the root).
  bool is_table() const { return kind_ == Kind::kTable && form_ != TableForm::kInline; }

  // nullptr / nullopt when the value is of another kind. Datetimes answer as_string()
  // with their text.
  const std::string* as_string() const;
  std::optional<int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_boolean() const;

  // Arrays and arrays of tables: the elements; empty for other kinds.
  const std::vector<TomlValue>& elements() const { return elements_; }
  // Tables: the entries in document order; empty for other kinds.
  const Entries& entries() const { return entries_; }
  const TomlValue* find(std::string_view key) const;

  // Builders. set() replaces an existing key in place or appends a new one.
  TomlValue& set(std::string key, TomlValue value);
  TomlValue& push_back(TomlValue value);

  // Same kind and content; table forms, number spelling and quoting are ignored.
  friend bool operator==(const TomlValue& a, const TomlValue& b);

 private:
  explicit TomlValue(Kind kind) : kind_(kind) {}

  Kind kind_;
  TableForm form_ = TableForm::kHeader;
  std::string text_;  // strings and datetimes
  int64_t integer_ = 0;
  double floating_ = 0;
  bool boolean_ = false;
  std::vector<TomlValue> elements_;
  Entries entries_;
};

// One step of a path into a document: a key, or an index into an array (of tables).
class TomlStep {
 public:
  TomlStep(std::string key) : key_(std::move(key)) {}
  TomlStep(std::string_view key) : key_(key) {}
  TomlStep(const char* key) : key_(key) {}
  TomlStep(size_t index) : index_(index) {}
  TomlStep(int index) : index_(static_cast<size_t>(index)) {}

  bool is_index() const { return index_.has_value(); }
  const std::string& key() const { return key_; }
  size_t index() const { return index_.value_or(0); }

 private:
  std::string key_;
  std::optional<size_t> index_;
};
using TomlPath = std::vector<TomlStep>;

// Refused TOML text. what() names the line and column: "TOML parse error at line 3,
// column 7: expected '=' after the key, found '\n'".
class TomlParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TomlDocument {
 public:
  TomlDocument();  // an empty document
  ~TomlDocument();
  TomlDocument(const TomlDocument& other);
  TomlDocument& operator=(const TomlDocument& other);
  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;

  // Throws TomlParseError for text that is not valid TOML 1.0 (syntax, UTF-8, duplicate
  // keys, tables defined twice).
  static TomlDocument parse(std::string_view text);

  // The document's text: the parsed bytes with the edits applied.
  std::string to_string() const;

  // Reads. A path may pass through tables, arrays of tables (by index) and arrays (by
  // index). nullopt when nothing is there.
  std::optional<TomlValue> get(const TomlPath& path) const;
  bool contains(const TomlPath& path) const { return get(path).has_value(); }

  // Edits. Each keeps every line it does not have to change; new lines take the
  // document's line end (LF or CRLF) and the indentation of their neighbours. Edits
  // throw tw::AppError (invalid input) when the path cannot hold the value, for example
  // a key below a string, and leave the document unchanged.

  // Writes `value` at `path` (whose last step is a key). Missing parent tables are
  // created as [sections] (inside an inline table: as inline tables). An existing value
  // is replaced where it stands, keeping its quoting style where the new text allows,
  // the layout of arrays and the entries of inline tables that stay. An existing array
  // of tables replaced by one of the same length keeps the comments above each element.
  void set(const TomlPath& path, const TomlValue& value);

  // Removes the key, table, array of tables or array-of-tables element (last step an
  // index) at `path`, with all its lines. Comment lines above a removed key stay;
  // comments directly above a removed [section] go with it. False when nothing is there.
  bool remove(const TomlPath& path);

  // Appends `table` as a new element of the array of tables at `path` (creating the
  // array when missing) after its current last element. Returns the new element's index.
  size_t append_table(const TomlPath& path, const TomlValue& table);

  // Marks the [section] table at `path` implicit: its header line is dropped as soon as
  // the table holds no key-value pairs but has sub-tables. Throws when `path` is not a
  // table that is written with a header.
  void make_implicit(const TomlPath& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::config_files
