#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/launch/cli_path.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace tw::cli_path {

namespace fs = std::filesystem;

namespace {

std::string join_path(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

std::string random_marker() {
  unsigned char raw[12];
  randombytes_buf(raw, sizeof raw);
  std::string hex;
  for (unsigned char c : raw) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::optional<std::string> user_login_shell() {
  if (auto s = platform::env_var("SHELL"); s && !s->empty()) return s;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_shell != nullptr && out->pw_shell[0] == '/') {
    return std::string(out->pw_shell);
  }
  return std::nullopt;
}

std::string shell_name(std::string_view shell) {
  const auto slash = shell.rfind('/');
  std::string name(slash == std::string_view::npos ? shell : shell.substr(slash + 1));
  if (name.starts_with("-")) name.erase(0, 1);  // login-shell argv[0] form
  return name;
}

// 'text' for POSIX shells: a single quote becomes '\''.
std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// 'text' for fish, where a backslash and a single quote are escaped inside single quotes.
std::string fish_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view entry = path.substr(start, end - start);
    if (!helpers::trim_ascii(entry).empty()) out.emplace_back(entry);
    start = end + 1;
  }
  return out;
}

std::string path_entry_key(std::string_view entry) {
  std::string key(helpers::trim_ascii(entry));
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::vector<std::string> merge_path_lists(const std::vector<std::string>& first,
                                          const std::vector<std::string>& second) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&first, &second}) {
    for (const auto& entry : *list) {
      if (helpers::trim_ascii(entry).empty()) continue;
      if (seen.insert(path_entry_key(entry)).second) out.push_back(entry);
    }
  }
  return out;
}

std::optional<std::string> read_login_shell_path(const std::string& shell,
                                                 std::chrono::milliseconds timeout) {
  if (sodium_init() < 0) return std::nullopt;
  const std::string id = random_marker();
  const std::string begin = "__TW_PATH_BEGIN_" + id + "__";
  const std::string end = "__TW_PATH_END_" + id + "__";
  // printf is both a builtin and a program, and this line parses alike in sh, bash, zsh,
  // fish and csh, so it works whatever the user's shell is.
  const std::string script = "printf '%s' '" + begin + "'; printf '%s' \"$PATH\"; printf '%s' '" +
                             end + "'";
  platform::SpawnOptions o;
  o.program = shell;
  o.args = {"-l", "-c", script};
  o.in = platform::Stdio::kNull;
  o.err = platform::Stdio::kNull;
  platform::RunOutput r;
  try {
    r = platform::run_to_completion(o, timeout, {}, std::size_t{4} << 20);
  } catch (const AppError& e) {
    log_line("[cli_path]", "login shell PATH unavailable: " + std::string(e.what()));
    return std::nullopt;
  }
  if (r.timed_out) {
    log_line("[cli_path]", "login shell PATH unavailable: " + shell + " did not answer within " +
                               std::to_string(timeout.count()) + " ms; keeping the current PATH");
    return std::nullopt;
  }
  const auto b = r.out.find(begin);
  const auto e = b == std::string::npos ? std::string::npos : r.out.find(end, b + begin.size());
  if (b == std::string::npos || e == std::string::npos) {
    std::string how = r.status.code ? "exit code " + std::to_string(*r.status.code)
                                    : "signal " + std::to_string(r.status.signal.value_or(0));
    log_line("[cli_path]", "login shell PATH unavailable: " + shell + " ended with " + how +
                               " without printing PATH; keeping the current PATH");
    return std::nullopt;
  }
  return r.out.substr(b + begin.size(), e - b - begin.size());
}

void refresh_path_from_login_shell(std::optional<std::string> shell,
                                   std::chrono::milliseconds timeout) {
  if (!shell) shell = user_login_shell();
  if (!shell) return;
  const auto current = split_path(platform::env_var("PATH").value_or(""));
  const auto login = read_login_shell_path(*shell, timeout);
  if (!login) return;
  const auto persisted = split_path(*login);
  if (persisted.empty()) return;
  const auto merged = merge_path_lists(current, persisted);
  const std::size_t kept = merge_path_lists(current, {}).size();
  const std::size_t added = merged.size() - kept;
  if (added == 0) return;
  ::setenv("PATH", join_path(merged).c_str(), 1);
  log_line("[cli_path]", "repaired PATH: +" + std::to_string(added) +
                             " dir(s) from persistent environment");
}

void ensure_process_path_entry(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  const auto current = split_path(platform::env_var("PATH").value_or(""));
  const auto merged = merge_path_lists(current, {folder.string()});
  const auto kept = merge_path_lists(current, {});
  if (merged.size() == kept.size()) return;
  ::setenv("PATH", join_path(merged).c_str(), 1);
}

void ensure_git_on_path(const fs::path& deps_folder) {
  const fs::path cmd = deps_folder / "git" / "cmd";
  std::error_code ec;
  const fs::path git = cmd / "git";
  if (fs::exists(git, ec) && !fs::is_directory(git, ec)) ensure_process_path_entry(cmd);
}

// ---------------------------------------------------------------------------------------
// Persisting a user entry

fs::path shell_profile_for(const fs::path& home, std::string_view shell) {
  const std::string name = shell_name(shell);
  std::error_code ec;
  if (name == "zsh") {
    if (auto z = platform::env_var("ZDOTDIR"); z && !z->empty()) return fs::path(*z) / ".zshenv";
    return home / ".zshenv";
  }
  if (name == "fish") {
    fs::path config = platform::xdg_config_home().value_or(home / ".config");
    return config / "fish" / "conf.d" / "tarnwheel-path.fish";
  }
  if (name == "bash") {
    for (const char* f : {".bash_profile", ".bash_login"}) {
      if (fs::exists(home / f, ec)) return home / f;
    }
  }
  return home / ".profile";
}

std::string path_entry_line(const fs::path& folder, const fs::path& home, std::string_view shell) {
  std::string dir = folder.string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string home_text = home.string();
  while (home_text.size() > 1 && home_text.back() == '/') home_text.pop_back();
  // Inside the home folder: written relative to $HOME, so it follows a renamed home.
  std::optional<std::string> rest;
  if (!home_text.empty() && home_text != "/" && dir.size() > home_text.size() &&
      dir.compare(0, home_text.size(), home_text) == 0 && dir[home_text.size()] == '/') {
    rest = dir.substr(home_text.size());
  }
  if (shell_name(shell) == "fish") {
    const std::string word = rest ? "\"$HOME\"" + fish_quote(*rest) : fish_quote(dir);
    return "contains -- " + word + " $PATH; or set -gx PATH $PATH " + word;
  }
  const std::string word = rest ? "\"$HOME\"" + sh_quote(*rest) : sh_quote(dir);
  return "case \":$PATH:\" in *:" + word + ":*) ;; *) export PATH=\"$PATH\":" + word + " ;; esac";
}

void persist_user_path_entry(const fs::path& folder) {
  auto home = platform::home_dir();
  auto shell = user_login_shell().value_or("/bin/sh");
  if (!home) {
    log_line("[cli_path]", "persist PATH failed (non-fatal): home_dir unavailable");
    return;
  }
  const fs::path profile = shell_profile_for(*home, shell);
  const std::string line = path_entry_line(folder, *home, shell);

  std::string existing;
  {
    std::ifstream in(profile, std::ios::binary);
    if (in) {
      existing.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (std::error_code ec; fs::exists(profile, ec)) {
      log_line("[cli_path]", "persist PATH failed (non-fatal): 打开 " + profile.string() +
                                 " 失败: " + std::strerror(errno));
      return;
    }
  }
  // Already there: nothing written, nothing printed.
  std::size_t pos = 0;
  while ((pos = existing.find(line, pos)) != std::string::npos) {
    const bool starts = pos == 0 || existing[pos - 1] == '\n';
    const std::size_t after = pos + line.size();
    if (starts && (after == existing.size() || existing[after] == '\n')) return;
    pos = after;
  }

  std::error_code ec;
  fs::create_directories(profile.parent_path(), ec);
  std::string add;
  if (!existing.empty() && existing.back() != '\n') add += '\n';
  add += line + '\n';
  const int fd = ::open(profile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, add.data(), add.size()) != static_cast<ssize_t>(add.size())) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    log_line("[cli_path]", "persist PATH failed (non-fatal): 写 " + profile.string() + " 失败: " +
                               std::strerror(err));
    return;
  }
  ::close(fd);
  log_line("[cli_path]", "persisted PATH: " + folder.string());
}

}  // namespace tw::cli_path
