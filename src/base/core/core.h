// Types every room shares: the application error, the diagnostic log line, UTF-8 checks,
// the whole-file read and the line splitter.
// Nothing here depends on any other room.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tw {

// The backend's one error type. Its only outward form is its display text, which a
// failing command sends to the front end unchanged; the kind matters only to callers
// that match on it and to diagnostics.
class AppError : public std::runtime_error {
 public:
  enum class Kind {
    kNotFound,
    kInvalid,
    kIo,
    kInternal,
    kGitNotFound,
    kGitCommand,
    kNotGitRepo,
    kBinaryFile,
    kIndexOutOfRange,
    kCliNotFound,
  };

  static AppError not_found(std::string text) { return {Kind::kNotFound, std::move(text)}; }
  static AppError invalid(std::string text) { return {Kind::kInvalid, std::move(text)}; }
  static AppError io(std::string text) { return {Kind::kIo, std::move(text)}; }
  static AppError internal(std::string text) { return {Kind::kInternal, std::move(text)}; }
  static AppError git_not_found() { return {Kind::kGitNotFound, {}}; }
  static AppError git_command(std::string text) { return {Kind::kGitCommand, std::move(text)}; }
  static AppError not_git_repo() { return {Kind::kNotGitRepo, {}}; }
  static AppError binary_file(std::string text) { return {Kind::kBinaryFile, std::move(text)}; }
  static AppError index_out_of_range(std::string text) {
    return {Kind::kIndexOutOfRange, std::move(text)};
  }
  static AppError cli_not_found(std::string bin, std::string searched, std::string product);

  Kind kind() const { return kind_; }
  // The payload as its producer wrote it (for kCliNotFound: the executable name).
  const std::string& text() const { return text_; }
  const std::string& searched() const { return searched_; }
  const std::string& product() const { return product_; }

  // The variant name with its payload, for stderr lines only: NotFound("task 3").
  std::string diagnostic() const;

 private:
  AppError(Kind kind, std::string text, std::string searched = {}, std::string product = {});
  static std::string display(Kind kind, const std::string& text, const std::string& searched,
                             const std::string& product);

  Kind kind_;
  std::string text_;
  std::string searched_;
  std::string product_;
};

// Writes one diagnostic line to standard error: "[tag] message". Lines from many
// threads never interleave. Callers must not pass secrets; mask_secret() helps.
void log_line(std::string_view tag, std::string_view message);

// "sk-abc…wxyz" → "sk-a…wxyz"-style masking that keeps at most the first 4 and last 4
// characters of long values and hides short ones entirely.
std::string mask_secret(std::string_view secret);

// UTF-8 as every room reads it: overlong forms, surrogates and code points past U+10FFFF
// are invalid.
// Length of the valid sequence that starts at s[i] (1 for ASCII), or 0 when none does.
size_t utf8_sequence_length(std::string_view s, size_t i);
// For an invalid byte at s[i]: how many bytes one U+FFFD stands for (the longest prefix
// of a valid sequence, at least 1), the way lossy decoders everywhere count it.
size_t utf8_invalid_length(std::string_view s, size_t i);
bool is_valid_utf8(std::string_view s);
// `s` with every invalid stretch replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// A shared library opened at its first use (RTLD_NOW | RTLD_LOCAL) rather than by the loader
// at every start; null, with the loader's reason in `error`, when it cannot be.
void* open_library(const char* soname, std::string& error);
// The library's function `name`, or null.
void* find_symbol(void* library, const char* name);
// `slot` set to the library's function `name`; false when it has none.
template <class F>
bool bind_symbol(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(find_symbol(library, name));
  return slot != nullptr;
}
// `soname` opened as open_library opens it and its functions bound by `bind(library)`,
// which answers whether every one was there: empty when both went well, else the line
// "<failure>: <reason>", which is also logged under `tag`.
template <class Bind>
std::string load_library(const char* soname, std::string_view tag, std::string_view failure, Bind&& bind) {
  std::string why;
  void* library = open_library(soname, why);
  if (library && bind(library)) return {};
  std::string line = std::string(failure) + ": " + (library ? std::string("a function is missing") : why);
  log_line(tag, line);
  return line;
}

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// True when every character of the text is Unicode white space (also when it is empty).
// An invalid byte is not white space.
bool is_unicode_blank(std::string_view s);

// Calls f(line, offset) for each piece between line feeds; a carriage return before the
// line feed is dropped. The piece after the last line feed is included when not empty.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line, start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// The whole file, or none with `ec` set to the failing call's errno. Symbolic links are
// followed.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec);

}  // namespace tw
