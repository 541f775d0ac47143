// The concrete syntax tree behind TomlDocument: every byte of the source lives in
// exactly one field below, so printing the tree gives the source back unchanged.
// Private to the config_files room.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tw::config_files::cst {

// A key as written: `a."b c".'d'` keeps its raw text (quotes, spaces around dots)
// next to the decoded names the semantics work with.
struct Key {
  std::string raw;
  std::vector<std::string> names;
};

enum class StringStyle { kBasic, kLiteral, kMultiBasic, kMultiLiteral };

struct ArrayItem;
struct InlineEntry;

struct Value {
  enum class Type { kString, kInteger, kFloat, kBoolean, kDateTime, kArray, kInlineTable };
  Type type = Type::kString;

  // Scalars: the exact source text and the decoded value.
  std::string raw;
  std::string str;  // strings (decoded, line ends as "\n"); datetimes (the raw text)
  int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  StringStyle style = StringStyle::kBasic;

  // Arrays: "[" items (separated by ",") [","] close_ws "]".
  std::vector<ArrayItem> items;
  bool trailing_comma = false;
  // Inline tables: "{" entries (separated by ",") close_ws "}".
  std::vector<InlineEntry> entries;
  std::string close_ws;  // white space, comments and line ends before the closing bracket
};

struct ArrayItem {
  std::string before;  // after "[" or ",": spaces, line ends, comments
  Value value;
  std::string after;  // before the next "," or "]"
};

struct InlineEntry {
  std::string before;
  Key key;
  std::string before_eq;
  std::string after_eq;
  Value value;
  std::string after;
};

// One logical line: a key-value pair (which may span lines inside a multi-line string
// or array), a table header, or trivia (blank line, comment line).
struct Statement {
  enum class Kind { kTrivia, kKeyValue, kTable, kArrayTable };
  Kind kind = Kind::kTrivia;
  std::string indent;
  // Key-value pairs: key before_eq "=" after_eq value. Headers: "[" open_ws key close_ws "]".
  Key key;
  std::string before_eq;
  std::string after_eq;
  Value value;
  std::string open_ws;
  std::string close_ws;
  std::string trailing;  // spaces and an optional comment after the content
  std::string newline;   // "\n", "\r\n", or "" on a last line without one
  // Headers only: drop this header line once its table holds nothing but sub-tables.
  bool implicit_wanted = false;
};

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses a whole document into statements. Throws ParseError whose message names the
// line and column. Only syntax is checked here; key and table rules are the index's.
// Values (arrays, inline tables) and the dotted parts of the keys that hold them nest at
// most kMaxTomlNesting levels, counted together; toml++ allows as many values alone.
inline constexpr int kMaxTomlNesting = 256;
struct Parsed {
  bool bom = false;
  std::vector<Statement> statements;
};
Parsed parse_document(std::string_view text);
// Parses one value written on its own (used to build trees for new values).
Value parse_value_text(std::string_view text);

void print_value(const Value& v, std::string& out);
void print_statement(const Statement& s, std::string& out);

bool is_valid_utf8(std::string_view text);

// "line 3, column 7" for byte offset `pos` of `text`.
std::string position_text(std::string_view text, size_t pos);

}  // namespace tw::config_files::cst
