// The Pi packages of both settings scopes as records, their resource filters, and the
// conflict-checked rewrite of Pi's settings files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/pi/packages.h"

namespace tw::pi {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

std::string path_text(const fs::path& p) { return lossy_utf8(p.string()); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }


// Below U+0020 or U+007F..U+009F.
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = s[i + 1];
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::vector<std::string> text_elements(const Json& array) {
  std::vector<std::string> out;
  for (const auto& v : array) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

void strip_git_suffix(std::string& s) {
  while (s.size() >= 4 && s.compare(s.size() - 4, 4, ".git") == 0) s.resize(s.size() - 4);
}

// The position of the last "@" when it lies after the last "/" (after the first
// character when there is no "/"), else npos.
size_t version_at(std::string_view s) {
  size_t at = s.rfind('@');
  if (at == std::string_view::npos) return at;
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos ? at == 0 : at < slash) return std::string_view::npos;
  return at;
}

// Host and path of a git source, for its install location.
std::optional<std::pair<std::string, std::string>> git_host_path(std::string_view source) {
  std::string_view s = source;
  if (starts_with(s, "git:")) s.remove_prefix(4);
  s = helpers::trim_ascii(s);
  std::string host, path;
  if (starts_with(s, "git@")) {
    s.remove_prefix(4);
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    path = s.substr(colon + 1);
  } else if (size_t scheme = s.find("://");
             scheme != std::string_view::npos && scheme > 0 &&
             s.substr(0, scheme).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                 std::string_view::npos) {
    std::string_view rest = s.substr(scheme + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      authority = close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
      authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    host = authority;
    std::string_view p = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (size_t q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    path = p;
  } else {
    size_t slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    host = s.substr(0, slash);
    path = s.substr(slash + 1);
  }
  if (size_t at = path.rfind('@'); at != std::string::npos) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || at > slash) path.resize(at);
  }
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  while (!path.empty() && path.back() == '/') path.pop_back();
  strip_git_suffix(path);
  if (path.empty() || host.empty()) return std::nullopt;
  return std::make_pair(host, path);
}

PiResources gather_resources(const fs::path& location, std::optional<std::string>& version) {
  PiResources r;
  std::error_code ec;
  if (!fs::is_directory(location, ec)) {
    std::string name = location.filename().string();
    r.extensions.push_back(is_valid_utf8(name) ? name : "extension");
    return r;
  }
  std::optional<Json> manifest;
  const fs::path pkg = location / "package.json";
  if (fs::is_regular_file(pkg, ec)) {
    auto size = fs::file_size(pkg, ec);
    if (!ec && size <= 2097152) {
      std::error_code rec;
      if (auto text = read_file(pkg, rec)) {
        Json v = tw::json::parse_limited<Json>(*text, false);
        if (!v.is_discarded() && v.is_object()) manifest = std::move(v);
      }
    }
  }
  if (manifest) {
    if (auto it = manifest->find("version"); it != manifest->end() && it->is_string()) version = it->get<std::string>();
    if (auto it = manifest->find("pi"); it != manifest->end()) {
      auto list = [&](const char* key) {
        if (!it->is_object()) return std::vector<std::string>{};
        auto k = it->find(key);
        return k != it->end() && k->is_array() ? text_elements(*k) : std::vector<std::string>{};
      };
      r.extensions = list("extensions");
      r.skills = list("skills");
      r.prompts = list("prompts");
      r.themes = list("themes");
      return r;
    }
  }
  auto conventional = [&](const char* dir, std::vector<std::string>& out) {
    std::error_code dec;
    if (fs::is_directory(location / dir, dec)) out.push_back(std::string("./") + dir);
  };
  conventional("extensions", r.extensions);
  conventional("skills", r.skills);
  conventional("prompts", r.prompts);
  conventional("themes", r.themes);
  return r;
}

std::string kind_name(PiSourceKind k) {
  switch (k) {
    case PiSourceKind::kNpm: return "npm";
    case PiSourceKind::kGit: return "git";
    case PiSourceKind::kLocal: return "local";
  }
  return "local";
}

OJson opt_json(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }
OJson opt_list(const std::optional<std::vector<std::string>>& v) { return v ? OJson(*v) : OJson(nullptr); }

// Reads a settings file for the listing: {} when it is not a regular file or blank.
Json read_settings_document(const fs::path& path, std::optional<std::string>* text_out = nullptr) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  if (!fs::is_regular_file(path, ec)) return Json::object();
  auto text = read_file(path, ec);
  if (!text) throw AppError::io("读取 " + path_text(path) + " 失败: " + ec.message());
  if (text_out) *text_out = *text;
  if (helpers::trim_ascii(*text).empty()) return Json::object();
  try {
    return tw::json::parse_limited<Json>(*text);
  } catch (const std::exception& e) {
    throw AppError::invalid(path_text(path) + " 不是有效 JSON: " + e.what());
  }
}

std::vector<PiPackage> read_pi_scope_packages(PiPackageScope scope, const std::optional<std::string>& root,
                                              const fs::path& agent_home) {
  const fs::path path = pi_package_settings_path(scope, root, agent_home);
  Json doc = read_settings_document(path);
  fs::path base = path.parent_path();
  if (base.empty()) base = ".";
  std::vector<PiPackage> out;
  if (!doc.is_object()) return out;
  auto it = doc.find("packages");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    if (auto p = pi_package_from_entry(entry, scope, base)) out.push_back(std::move(*p));
  }
  return out;
}

void validate_filter_rules(const std::optional<std::vector<std::string>>& rules, std::string_view kind) {
  if (!rules) return;
  if (rules->size() > 256) throw AppError::invalid("Pi " + std::string(kind) + " 过滤规则不能超过 256 条");
  for (const auto& rule : *rules) {
    if (rule.empty() || rule.size() > 512 || has_control(rule)) {
      throw AppError::invalid("Pi " + std::string(kind) + " 过滤规则为空、过长或包含控制字符: " + lossy_utf8(rule));
    }
  }
}

std::optional<std::string> source_of(const Json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_object()) {
    auto it = entry.find("source");
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::atomic<uint64_t> g_temp_counter{0};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string_view pi_scope_name(PiPackageScope scope) { return scope == PiPackageScope::kUser ? "user" : "project"; }

PiPackageScope parse_pi_scope(std::string_view text) {
  if (text == "user") return PiPackageScope::kUser;
  if (text == "project") return PiPackageScope::kProject;
  throw AppError::invalid("unknown variant `" + lossy_utf8(text) + "`, expected `user` or `project`");
}

PiPackageFilters read_pi_package_filters(const Json& value) {
  PiPackageFilters f;
  auto read_flag = [](const Json& v, const char* key) -> std::optional<bool> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_boolean()) throw AppError::invalid(std::string("filters.") + key + " 必须是布尔值或 null");
    return v.get<bool>();
  };
  auto read_list = [](const Json& v, const char* key) -> std::optional<std::vector<std::string>> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) throw AppError::invalid(std::string("filters.") + key + " 必须是文本数组或 null");
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) throw AppError::invalid(std::string("filters.") + key + " 只能包含文本");
      out.push_back(e.get<std::string>());
    }
    return out;
  };
  static const char* kLists[] = {"extensions", "skills", "prompts", "themes"};
  std::optional<std::vector<std::string>>* slots[] = {&f.extensions, &f.skills, &f.prompts, &f.themes};
  if (value.is_array()) {
    if (value.size() != 5) throw AppError::invalid("filters 数组必须恰好有 5 个元素");
    f.autoload = read_flag(value[0], "autoload");
    for (size_t i = 0; i < 4; ++i) *slots[i] = read_list(value[i + 1], kLists[i]);
    return f;
  }
  if (!value.is_object()) throw AppError::invalid("filters 必须是对象或数组");
  if (auto it = value.find("autoload"); it != value.end()) f.autoload = read_flag(*it, "autoload");
  for (size_t i = 0; i < 4; ++i) {
    if (auto it = value.find(kLists[i]); it != value.end()) *slots[i] = read_list(*it, kLists[i]);
  }
  return f;
}

PiSourceKind classify_pi_source(std::string_view source) {
  if (starts_with(source, "npm:")) return PiSourceKind::kNpm;
  for (std::string_view p : {"git:", "https://", "http://", "ssh://"}) {
    if (starts_with(source, p)) return PiSourceKind::kGit;
  }
  return PiSourceKind::kLocal;
}

std::optional<fs::path> join_plain_relative(const fs::path& base, std::string_view name) {
  fs::path rel(name);
  if (name.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  fs::path out = base;
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (s.empty()) continue;  // "a//b" and a trailing "/"
    if (s == "." || s == "..") return std::nullopt;
    out /= part;
  }
  return out;
}

PiSourceInfo describe_pi_source(std::string_view source, const fs::path& base) {
  PiSourceInfo info;
  info.kind = classify_pi_source(source);
  switch (info.kind) {
    case PiSourceKind::kNpm: {
      std::string_view spec = source.substr(4);
      size_t split = std::string_view::npos;
      if (!spec.empty() && spec.front() == '@') {
        size_t slash = spec.find('/');
        size_t at = spec.rfind('@');
        if (slash != std::string_view::npos && at != std::string_view::npos && at > slash) split = at;
      } else {
        split = spec.rfind('@');
      }
      std::string name(split == std::string_view::npos ? spec : spec.substr(0, split));
      if (split != std::string_view::npos && split + 1 < spec.size()) info.requested_version = std::string(spec.substr(split + 1));
      info.identity = name;
      info.pinned = info.requested_version && *info.requested_version != "latest" &&
                    info.requested_version->find('*') == std::string::npos;
      if (auto joined = join_plain_relative(base / "npm" / "node_modules", name)) info.install_location = *joined;
      break;
    }
    case PiSourceKind::kGit: {
      std::string_view s = source;
      if (starts_with(s, "git:")) s.remove_prefix(4);
      std::string identity(s);
      if (size_t at = version_at(s); at != std::string_view::npos) identity.resize(at);
      strip_git_suffix(identity);
      info.identity = identity;
      if (size_t at = version_at(source); at != std::string_view::npos) info.requested_version = std::string(source.substr(at + 1));
      info.pinned = info.requested_version.has_value();
      if (auto hp = git_host_path(source)) {
        if (auto h = join_plain_relative(base / "git", hp->first)) {
          if (auto full = join_plain_relative(*h, hp->second)) info.install_location = *full;
        }
      }
      break;
    }
    case PiSourceKind::kLocal: {
      fs::path p(source);
      fs::path location = p.is_absolute() ? p : base / p;
      info.install_location = location;
      std::error_code ec;
      fs::path canonical = fs::canonical(location, ec);
      info.identity = path_text(ec ? location : canonical);
      info.pinned = true;
      break;
    }
  }
  return info;
}

bool pi_filters_enabled(const PiPackageFilters& f) {
  const std::optional<std::vector<std::string>>* lists[] = {&f.extensions, &f.skills, &f.prompts, &f.themes};
  if (f.autoload == false) {
    for (auto* l : lists) {
      if (!*l) continue;
      for (const auto& rule : **l) {
        if (rule.empty() || (rule.front() != '-' && rule.front() != '!')) return true;
      }
    }
    return false;
  }
  for (auto* l : lists) {
    if (!*l || !(*l)->empty()) return true;
  }
  return false;
}

OJson pi_package_json(const PiPackage& p) {
  OJson out = OJson::object();
  out["identity"] = p.identity;
  out["source"] = p.source;
  out["sourceKind"] = kind_name(p.source_kind);
  out["scope"] = std::string(pi_scope_name(p.scope));
  out["requestedVersion"] = opt_json(p.requested_version);
  out["resolvedVersion"] = opt_json(p.resolved_version);
  out["resolvedPath"] = opt_json(p.resolved_path);
  out["installed"] = p.installed;
  out["pinned"] = p.pinned;
  out["enabled"] = p.enabled;
  OJson res = OJson::object();
  res["extensions"] = p.resources.extensions;
  res["skills"] = p.resources.skills;
  res["prompts"] = p.resources.prompts;
  res["themes"] = p.resources.themes;
  out["resources"] = std::move(res);
  OJson filters = OJson::object();
  filters["autoload"] = p.filters.autoload ? OJson(*p.filters.autoload) : OJson(nullptr);
  filters["extensions"] = opt_list(p.filters.extensions);
  filters["skills"] = opt_list(p.filters.skills);
  filters["prompts"] = opt_list(p.filters.prompts);
  filters["themes"] = opt_list(p.filters.themes);
  out["filters"] = std::move(filters);
  out["supportedFeatureId"] = opt_json(p.supported_feature_id);
  out["compatibility"] = p.compatibility;
  return out;
}

fs::path pi_package_settings_path(PiPackageScope scope, const std::optional<std::string>& root,
                                  const fs::path& agent_home) {
  if (scope == PiPackageScope::kUser) return agent_home / "settings.json";
  if (!root) throw AppError::invalid("项目级 Pi Package 需要活动工作区");
  return fs::path(*root) / ".pi" / "settings.json";
}

std::optional<PiPackage> pi_package_from_entry(const Json& entry, PiPackageScope scope, const fs::path& base) {
  auto source = source_of(entry);
  if (!source) return std::nullopt;
  PiPackage p;
  p.source = *source;
  p.scope = scope;
  PiSourceInfo info = describe_pi_source(*source, base);
  p.identity = lossy_utf8(info.identity);
  p.source_kind = info.kind;
  p.requested_version = info.requested_version;
  p.pinned = info.pinned;
  std::error_code ec;
  if (info.install_location && fs::exists(*info.install_location, ec)) {
    p.installed = true;
    p.resolved_path = path_text(*info.install_location);
    p.resources = gather_resources(*info.install_location, p.resolved_version);
  }
  if (entry.is_object()) {
    if (auto it = entry.find("autoload"); it != entry.end() && it->is_boolean()) p.filters.autoload = it->get<bool>();
    auto list = [&](const char* key, std::optional<std::vector<std::string>>& slot) {
      if (auto it = entry.find(key); it != entry.end() && it->is_array()) slot = text_elements(*it);
    };
    list("extensions", p.filters.extensions);
    list("skills", p.filters.skills);
    list("prompts", p.filters.prompts);
    list("themes", p.filters.themes);
  }
  p.enabled = pi_filters_enabled(p.filters);
  p.compatibility = "unknown";
  for (const auto& row : PI_SUPPORTED_FEATURES) {
    if (row.package_identity != p.identity) continue;
    p.supported_feature_id = std::string(row.feature_id);
    const auto& version = p.resolved_version ? p.resolved_version : p.requested_version;
    p.compatibility = version && *version == row.install_version ? "supported" : "incompatible";
    break;
  }
  return p;
}

std::vector<PiPackage> list_pi_packages(const std::optional<std::string>& root, const fs::path& agent_home) {
  auto user = read_pi_scope_packages(PiPackageScope::kUser, root, agent_home);
  if (!root) return user;
  auto project = read_pi_scope_packages(PiPackageScope::kProject, root, agent_home);
  for (auto& p : project) {
    if (p.filters.autoload != false) continue;
    for (const auto& u : user) {
      if (u.identity != p.identity) continue;
      p.resolved_version = u.resolved_version;
      p.resolved_path = u.resolved_path;
      p.installed = u.installed;
      p.resources = u.resources;
      p.compatibility = u.compatibility;
      break;
    }
  }
  for (auto& p : project) user.push_back(std::move(p));
  return user;
}

std::string validate_pi_package_source(std::string_view source) {
  std::string trimmed(helpers::trim_unicode(source));
  // A leading "-" would reach `pi` as one of its options instead of a source.
  if (trimmed.empty() || trimmed.size() > 2048 || has_control(trimmed) || trimmed.front() == '-') {
    throw AppError::invalid("Pi Package source 为空、过长或包含控制字符");
  }
  return trimmed;
}

void set_pi_package_filters(const fs::path& settings_path, std::string_view source, const PiPackageFilters& filters) {
  const std::string wanted = validate_pi_package_source(source);
  validate_filter_rules(filters.extensions, "extensions");
  validate_filter_rules(filters.skills, "skills");
  validate_filter_rules(filters.prompts, "prompts");
  validate_filter_rules(filters.themes, "themes");
  // Our own other edits of this file (memory, hooks) wait; Pi and other programs are
  // caught by the comparison before the replacement.
  config_files::with_file_edit_lock(settings_path, [&] {
    std::optional<std::string> before;
    Json doc = Json::object();
    std::error_code ec;
    if (auto text = read_file(settings_path, ec)) {
      before = *text;
      if (!helpers::trim_ascii(*text).empty()) {
        try {
          doc = tw::json::parse_limited<Json>(*text);
        } catch (const std::exception& e) {
          throw AppError::invalid(path_text(settings_path) + " 不是有效 JSON: " + e.what());
        }
      }
    } else if (ec != std::errc::no_such_file_or_directory) {
      throw AppError::io("读取 " + path_text(settings_path) + " 失败: " + ec.message());
    }
    if (!doc.is_object()) throw AppError::invalid(path_text(settings_path) + " 不是 JSON object");
    auto it = doc.find("packages");
    const AppError missing = AppError::not_found("未找到 Pi Package: " + wanted);
    if (it == doc.end() || !it->is_array() || it->empty()) throw missing;
    Json* target = nullptr;
    for (auto& entry : *it) {
      if (source_of(entry) == wanted) {
        target = &entry;
        break;
      }
    }
    if (!target) throw missing;
    if (target->is_string()) *target = Json{{"source", target->get<std::string>()}};
    if (filters.autoload) (*target)["autoload"] = *filters.autoload;
    else target->erase("autoload");
    auto put = [&](const char* key, const std::optional<std::vector<std::string>>& list) {
      if (list) (*target)[key] = *list;
      else target->erase(key);
    };
    put("extensions", filters.extensions);
    put("skills", filters.skills);
    put("prompts", filters.prompts);
    put("themes", filters.themes);
    write_pi_settings_if_unchanged(settings_path, before, doc);
  });
}

void write_pi_settings_if_unchanged(const fs::path& path, const std::optional<std::string>& before,
                                    const Json& document) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) throw AppError::invalid(path_text(path) + " 没有父目录");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw AppError::io("创建 " + path_text(folder) + " 失败: " + ec.message());

  const uint64_t n = g_temp_counter.fetch_add(1);
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) name = "settings";
  const fs::path temp = folder / ("." + name + ".tarnwheel." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");

  std::string text;
  try {
    // Pi's own settings keep their layout: only the package list changes.
    const bool blank = !before || before->find_first_not_of(" \t\r\n") == std::string::npos;
    text = blank ? document.dump(2, ' ', false, Json::error_handler_t::replace) : config_files::edit_json_text(*before, document);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("序列化 Pi settings 失败: ") + e.what());
  }

  auto drop_temp = [&] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw AppError::io("创建 " + path_text(temp) + " 失败: " + std::strerror(errno));
  try {
    // The settings file keeps its permission bits.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    write_all(fd, text);
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category());
  } catch (const std::system_error& e) {
    ::close(fd);
    drop_temp();
    throw AppError::io("写入 " + path_text(temp) + " 失败: " + e.code().message());
  }
  ::close(fd);

  bool changed = false;
  std::error_code rec;
  if (auto now = read_file(path, rec)) {
    changed = !before || *now != *before;
  } else if (rec == std::errc::no_such_file_or_directory) {
    changed = before.has_value();
  } else {
    drop_temp();
    throw AppError::io("重新读取 " + path_text(path) + " 失败: " + rec.message());
  }
  if (changed) {
    drop_temp();
    throw AppError::invalid(path_text(path) + " 已被 Pi 或其他程序修改，请刷新后重试");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    drop_temp();
    throw AppError::io("原子替换 " + path_text(path) + " 失败: " + std::strerror(err));
  }
  // The rename itself reaches the disk with its folder.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace tw::pi
