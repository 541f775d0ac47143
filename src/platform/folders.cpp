#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/core/core.h"
#include "platform/folders.h"
#include "platform/path_settling.h"

namespace tw::platform {

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view text) { return tw::is_valid_utf8(text); }

std::optional<std::string> env_var(const char* name) {
  if (std::string_view(name) == "PATH") wait_for_settled_path();
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_dir() {
  if (auto h = env_var("HOME"); h && !h->empty() && fs::path(*h).is_absolute()) return fs::path(*h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr && out->pw_dir[0] == '/') {
    return fs::path(out->pw_dir);
  }
  return std::nullopt;
}

namespace {

std::optional<fs::path> xdg_home(const char* var, const char* fallback) {
  if (auto v = env_var(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

std::optional<fs::path> with_identifier(std::optional<fs::path> base) {
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

}  // namespace

std::optional<fs::path> xdg_data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> xdg_config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> xdg_state_home() { return xdg_home("XDG_STATE_HOME", ".local/state"); }

std::optional<fs::path> app_data_dir() { return with_identifier(xdg_data_home()); }
std::optional<fs::path> app_config_dir() { return with_identifier(xdg_config_home()); }
std::optional<fs::path> app_log_dir() {
  auto state = with_identifier(xdg_state_home());
  if (!state) return std::nullopt;
  return *state / "logs";
}

void create_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) throw AppError::io(dir.parent_path().string() + ": " + ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw AppError::io(dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw AppError::io(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw AppError::io(dir.string() + ": not a directory");
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 0700) != 0700) {
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
    throw AppError::io(dir.string() + ": its mode " + shown +
                       " denies its owner read, write or search access; it is left as it is (chmod 700 it to use it)");
  }
  // A folder made by an older build (or by hand) may be group- or world-readable.
  if (mode != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    throw AppError::io(dir.string() + ": " + std::strerror(errno));
  }
}

}  // namespace tw::platform
