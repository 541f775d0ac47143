// Asking a tool for its version ("--version") and reading the number out of its answer.
// Nothing here reports an error: every failure is an absent version.
#include "base/core/core.h"
#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"

namespace tw::deps {

namespace {

size_t white_space_at(std::string_view text, size_t i) {
  size_t len = utf8_sequence_length(text, i);
  if (len == 0) return 0;
  char32_t c = static_cast<unsigned char>(text[i]);
  if (len > 1) {
    c &= 0x3F >> (len - 1);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return is_unicode_white_space(c) ? len : 0;
}

std::string_view trim_unicode(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    size_t n = white_space_at(text, b);
    if (n == 0) break;
    b += n;
  }
  text.remove_prefix(b);
  // From the end: find the last character that is not white space.
  size_t keep = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = white_space_at(text, i);
    if (n == 0) {
      size_t len = utf8_sequence_length(text, i);
      i += len == 0 ? 1 : len;
      keep = i;
    } else {
      i += n;
    }
  }
  return text.substr(0, keep);
}

}  // namespace

std::optional<std::string> run_version_probe(const fs::path& exe,
                                             const std::vector<std::pair<std::string, std::string>>& extra_env,
                                             std::chrono::milliseconds timeout) {
  platform::SpawnOptions o;
  o.program = exe.string();
  o.args = {"--version"};
  for (const auto& [k, v] : extra_env) o.env.set(k, v);
  o.in = platform::Stdio::kNull;
  o.out = platform::Stdio::kPipe;
  o.err = platform::Stdio::kPipe;
  try {
    // A tool that waits for the network or a terminal of its own is cut off: its whole
    // group is killed and the probe gives nothing.
    platform::RunOutput r = platform::run_to_completion(std::move(o), timeout);
    if (r.timed_out || !r.status.success()) return std::nullopt;
    // Some tools print their version on standard error alone (pi does); standard error is
    // read only when standard output says nothing, so a tool's warnings there never stand
    // in for the version it printed.
    if (r.out.find_first_not_of(" \t\r\n\f\v") == std::string::npos &&
        r.err.find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
      return lossy_utf8(r.err);
    }
    return lossy_utf8(r.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> extract_version(std::string_view text) { return cli_path::cli_version_token(text); }

std::optional<std::string> parse_git_version(std::string_view text) {
  std::string_view t = trim_unicode(text);
  constexpr std::string_view kPrefix = "git version ";
  if (!t.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = t.substr(kPrefix.size());
  size_t i = 0;
  while (i < rest.size()) {
    size_t n = white_space_at(rest, i);
    if (n == 0) break;
    i += n;
  }
  size_t start = i;
  while (i < rest.size() && white_space_at(rest, i) == 0) ++i;
  if (i == start) return std::nullopt;
  return std::string(rest.substr(start, i - start));
}

}  // namespace tw::deps
