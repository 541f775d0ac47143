#include "base/config_files/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/config_files/edit_context.h"
#include "base/config_files/toml_cst.h"
#include "base/json/limited.h"

namespace tw::config_files {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

std::string os_error(int err) { return std::system_category().message(err); }

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* kHex = "0123456789abcdef";
  std::string s;
  uint64_t r = rng();
  for (int i = 0; i < 12; ++i) s += kHex[(r >> (i * 4)) & 0xf];
  return s;
}

// Follows symbolic links so that a linked dotfile stays a link to the replaced file.
fs::path resolve_links(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat sb {};
    if (::lstat(p.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) return p;
    std::error_code ec;
    fs::path link = fs::read_symlink(p, ec);
    if (ec) return p;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return p;
}

// The process's umask without changing it (umask(2) would change it for every thread).
mode_t current_umask() {
  FILE* f = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (!f) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  std::fclose(f);
  return static_cast<mode_t>(mask);
}

// A rewrite cut short (the program killed between creating its temporary and renaming it)
// leaves the temporary behind; the next rewrite of the same file removes ours. Only those
// older than a minute go, so a rewrite running at this moment keeps its own.
void remove_stale_temporaries(const fs::path& dir, const std::string& name) {
  const std::string prefix = "." + name + ".tw-";
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.size() != prefix.size() + 12 + 4 || entry.rfind(prefix, 0) != 0 || !entry.ends_with(".tmp")) continue;
    struct stat sb {};
    if (::lstat(it->path().c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != ::geteuid()) continue;
    std::error_code tec;
    auto written = fs::last_write_time(it->path(), tec);
    if (tec || now - written < std::chrono::minutes(1)) continue;
    ::unlink(it->path().c_str());
  }
}

void create_parent(const fs::path& path, const std::function<AppError(const std::string&, const std::string&)>& err) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw err(parent.string(), ec.message());
}

}  // namespace

void replace_file(const fs::path& path, std::string_view bytes) {
  fs::path target = resolve_links(path);
  struct stat old {};
  bool exists = ::stat(target.c_str(), &old) == 0;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  remove_stale_temporaries(dir, target.filename().string());
  fs::path tmp;
  int fd = -1;
  // The temporary holds the new content before it is the file: it is the user's alone
  // until it takes the file's mode (a new file's is what creating it would have given).
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = dir / ("." + target.filename().string() + ".tw-" + random_suffix() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt > 8)) throw std::system_error(errno, std::system_category());
  }
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::system_category());
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (!exists) {
    if (::fchmod(fd, 0666 & ~current_umask()) != 0) fail(errno);
  } else {
    if (::fchmod(fd, old.st_mode & 07777) != 0) fail(errno);
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      // Keeping the owner only works with the right to change it; the mode is what matters.
      if (::fchown(fd, old.st_uid, old.st_gid) != 0) errno = 0;
    }
  }
  if (::fsync(fd) != 0) fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) fail(errno);
  // Inside an edit of this file: refuse to overwrite what someone else wrote since. Checked
  // last, so that only the rename itself can race an outside writer.
  try {
    before_replace(path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail(errno);
  after_replace(path, bytes);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

TomlDocument read_toml_document(const fs::path& path) {
  const std::string shown = path.string();
  auto io = [&](const std::string& e) { return AppError::io("读取 " + shown + " 失败: " + e); };
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    // Only a file that is not there reads as empty: any other failure would let the
    // next write replace a file we never saw.
    if (errno == ENOENT || errno == ENOTDIR) return TomlDocument();
    throw io(os_error(errno));
  }
  std::error_code ec;
  std::optional<std::string> text = read_file(path, ec);
  if (!text) throw io(os_error(ec.value()));
  if (!cst::is_valid_utf8(*text)) throw io(kNotUtf8);
  try {
    return TomlDocument::parse(*text);
  } catch (const TomlParseError& e) {
    throw AppError::invalid("解析 " + shown + " 失败: " + e.what());
  }
}

void write_toml_document(const fs::path& path, const TomlDocument& doc) {
  create_parent(path, [](const std::string& dir, const std::string& e) {
    return AppError::io("创建目录 " + dir + " 失败: " + e);
  });
  try {
    replace_file(path, doc.to_string());
  } catch (const std::system_error& e) {
    throw AppError::io("写入 " + path.string() + " 失败: " + e.code().message());
  }
}

nlohmann::json read_json_file(const fs::path& path) {
  const std::string shown = path.string();
  std::error_code ec;
  std::optional<std::string> text = read_file(path, ec);
  if (!text) {
    if (ec.value() == ENOENT) return nlohmann::json::object();
    throw AppError::io("read " + shown + ": " + os_error(ec.value()));
  }
  if (!cst::is_valid_utf8(*text)) throw AppError::io("read " + shown + ": " + kNotUtf8);
  if (text->find_first_not_of(" \t\r\n\f\v") == std::string::npos) return nlohmann::json::object();
  nlohmann::json value;
  try {
    value = tw::json::parse_limited<nlohmann::json>(*text);
  } catch (const nlohmann::json::exception& e) {
    throw AppError::invalid("parse " + shown + ": " + e.what());
  }
  if (!value.is_object()) throw AppError::invalid(shown + " is not a JSON object");
  return value;
}

void write_json_file(const fs::path& path, const nlohmann::json& value) {
  create_parent(path, [](const std::string& dir, const std::string& e) {
    return AppError::io("create_dir " + dir + ": " + e);
  });
  std::string text;
  try {
    // Edited in place of what the file holds now, so that only the changed members move.
    std::error_code ec;
    std::optional<std::string> current = read_file(path, ec);
    if (current && cst::is_valid_utf8(*current) && current->find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
      text = edit_json_text(*current, value);
    } else {
      text = value.dump(2);
    }
  } catch (const nlohmann::json::exception& e) {
    throw AppError::internal(std::string("serialize settings: ") + e.what());
  }
  try {
    replace_file(path, text);
  } catch (const std::system_error& e) {
    throw AppError::io("write " + path.string() + ": " + e.code().message());
  }
}

ModelCatalogEntry read_model_catalog_entry(const nlohmann::json& entry) {
  ModelCatalogEntry out;
  auto slug = entry.is_object() ? entry.find("slug") : entry.end();
  if (!entry.is_object() || slug == entry.end() || !slug->is_string()) {
    throw AppError::internal("模型目录条目缺少 slug");
  }
  out.slug = slug->get<std::string>();
  auto cw = entry.find("context_window");
  if (cw != entry.end()) {
    if (cw->is_number_unsigned()) {
      out.context_window = cw->get<uint64_t>();
    } else if (cw->is_number_integer() && cw->get<int64_t>() >= 0) {
      out.context_window = static_cast<uint64_t>(cw->get<int64_t>());
    }
  }
  auto text_is = [&](const char* key, const char* want) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() && it->get<std::string>() == want;
  };
  // Codex 0.177 writes "unified_exec" for every model it offers; older ones "shell_command".
  out.listed_shell_command =
      text_is("visibility", "list") && (text_is("shell_type", "shell_command") || text_is("shell_type", "unified_exec"));
  return out;
}

}  // namespace tw::config_files
