#include "drivers/launch/cli_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "base/core/core.h"
#include "base/text/text.h"
#include "platform/folders.h"

namespace tw::cli_path {

namespace fs = std::filesystem;

namespace {

std::mutex g_families_mu;
std::vector<CliFamily> g_families;

fs::path require_home() {
  auto home = platform::home_dir();
  if (!home) throw AppError::internal("home_dir unavailable");
  return *home;
}

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// npm's global folder of executables: the configured prefix (environment, then ~/.npmrc),
// else the ~/.npm-global prefix that npm's documentation suggests for installs without root.
std::optional<fs::path> npm_global_bin(const std::optional<fs::path>& home) {
  for (const char* var : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    if (auto v = platform::env_var(var); v && !v->empty()) return fs::path(*v) / "bin";
  }
  if (!home) return std::nullopt;
  std::ifstream rc(*home / ".npmrc");
  std::string line;
  while (std::getline(rc, line)) {
    std::string_view l = helpers::trim_ascii(line);
    if (!l.starts_with("prefix")) continue;
    l = helpers::trim_ascii(l.substr(6));
    if (!l.starts_with("=")) continue;
    std::string value(helpers::trim_ascii(l.substr(1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("~/")) return *home / value.substr(2) / "bin";
    if (value.starts_with("${HOME}/")) return *home / value.substr(8) / "bin";
    if (!value.empty() && value.front() == '/') return fs::path(value) / "bin";
  }
  return *home / ".npm-global" / "bin";
}

}  // namespace

void register_cli_family(const CliFamily& family) {
  std::lock_guard lock(g_families_mu);
  for (auto& f : g_families) {
    if (f.kind == family.kind) {
      f = family;
      return;
    }
  }
  g_families.push_back(family);
}

std::optional<CliFamily> cli_family(std::string_view kind) {
  std::lock_guard lock(g_families_mu);
  for (const auto& f : g_families) {
    if (f.kind == kind) return f;
  }
  return std::nullopt;
}

std::vector<CliFamily> cli_families() {
  std::lock_guard lock(g_families_mu);
  return g_families;
}

namespace {

CliFamily registered(std::string_view kind) {
  auto f = cli_family(kind);
  if (!f) throw AppError::invalid("unknown CLI kind: " + std::string(kind));
  return *f;
}

}  // namespace

fs::path cli_config_home(const CliFamily& f) {
  if (!f.home_variable.empty()) {
    if (auto v = platform::env_var(std::string(f.home_variable).c_str())) {
      const bool unset = f.home_variable_unset_when == CliFamily::Unset::kBlank
                             ? helpers::trim_ascii(*v).empty()
                             : v->empty();
      if (!unset) return fs::path(*v);
    }
  }
  return require_home() / fs::path(f.home);
}

fs::path cli_config_home(std::string_view kind) {
  return cli_config_home(registered(kind));
}

std::vector<fs::path> well_known_bin_dirs() {
  const auto home = platform::home_dir();
  std::vector<fs::path> dirs;
  const auto families = cli_families();
  auto own_dirs = [&](bool after_npm) {
    for (const auto& f : families) {
      if (!f.bin_dir.empty() && f.bin_dir_after_npm == after_npm)
        dirs.push_back(*home / fs::path(f.bin_dir));
    }
  };
  if (home) {
    dirs.push_back(*home / ".local" / "bin");
    own_dirs(false);
  }
  if (auto npm = npm_global_bin(home)) dirs.push_back(*npm);
  if (home) {
    own_dirs(true);
    dirs.push_back(*home / ".bun" / "bin");
  }
  dirs.push_back("/home/linuxbrew/.linuxbrew/bin");
  dirs.push_back("/usr/local/bin");
  return dirs;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(fs::path(name))) return fs::path(name);
    return std::nullopt;
  }
  const std::string path = platform::env_var("PATH").value_or("");
  for (const auto& dir : split_path(path)) {
    fs::path candidate = fs::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {
std::mutex g_configured_mu;
ConfiguredCliPaths g_configured;
}  // namespace

void set_configured_cli_paths(ConfiguredCliPaths source) {
  std::lock_guard lock(g_configured_mu);
  g_configured = std::move(source);
}

fs::path configured_cli_binary(std::string_view kind) {
  return configured_cli_binary(registered(kind));
}

fs::path configured_cli_binary(const CliFamily& family) {
  const std::string_view kind = family.kind;
  ConfiguredCliPaths source;
  {
    std::lock_guard lock(g_configured_mu);
    source = g_configured;
  }
  std::optional<std::string> configured;
  if (source) {
    try {
      configured = source(kind);
    } catch (const std::exception& e) {
      log_line("[cli_path]", "configured path of " + std::string(kind) + " unreadable: " + e.what());
    }
  }
  return resolve_cli_binary(
      family, configured ? std::optional<std::string_view>(*configured) : std::nullopt);
}

fs::path resolve_cli_binary(std::string_view kind, std::optional<std::string_view> configured) {
  return resolve_cli_binary(registered(kind), configured);
}

fs::path resolve_cli_binary(const CliFamily& family, std::optional<std::string_view> configured) {
  if (configured) {
    const std::string_view value = helpers::trim_ascii(*configured);
    if (!value.empty()) {
      if (auto found = find_on_path(value)) return *found;
      if (is_file(fs::path(value))) return fs::path(value);
      throw AppError::cli_not_found(std::string(value), "PATH", std::string(family.product));
    }
  }
  if (auto found = find_on_path(family.bin)) return *found;
  const auto dirs = well_known_bin_dirs();
  for (const auto& dir : dirs) {
    fs::path candidate = dir / family.bin;
    if (is_file(candidate)) return candidate;
  }
  std::string searched = "PATH, ";
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) searched += ", ";
    searched += dirs[i].string();
  }
  throw AppError::cli_not_found(std::string(family.bin), searched, std::string(family.product));
}

std::optional<std::string> cli_version_token(std::string_view text) {
  // Tokens end at any Unicode white space (a no-break or ideographic space included), so a
  // version printed after one is still a token of its own.
  auto space_at = [&](size_t i) -> size_t {
    size_t len = utf8_sequence_length(text, i);
    if (len == 0) return 0;
    char32_t c = static_cast<unsigned char>(text[i]);
    if (len > 1) {
      c &= 0x3F >> (len - 1);
      for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return is_unicode_white_space(c) ? len : 0;
  };
  auto keep = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.'; };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size()) {
      size_t n = space_at(i);
      if (n == 0) break;
      i += n;
    }
    size_t start = i;
    while (i < text.size() && space_at(i) == 0) ++i;
    std::string_view word = text.substr(start, i - start);
    size_t digit = word.find_first_of("0123456789");
    if (digit == std::string_view::npos) continue;
    std::string_view part = word.substr(digit);
    // Byte by byte: every byte of a non-ASCII character is trailing noise as well.
    while (!part.empty() && !keep(part.back())) part.remove_suffix(1);
    if (part.find('.') != std::string_view::npos) return std::string(part);
  }
  return std::nullopt;
}

}  // namespace tw::cli_path
