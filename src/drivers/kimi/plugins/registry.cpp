// plugins/installed.json: read (migrating two older layouts), written atomically under the
// file's edit lock, and the two changes the plugin commands make.
#include <iostream>
#include <set>
#include <system_error>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/kimi/cli.h"
#include "drivers/kimi/plugins/internal.h"
#include "drivers/launch/cli_path.h"

namespace tw::kimi {

namespace {

constexpr std::string_view kEntryKeys[] = {"id", "root", "source", "version", "enabled", "trust", "installedAt"};

InstalledEntry read_entry(const json::Node& v) {
  if (v.kind != json::Kind::kObject) json::fail_invalid_type(v, "struct InstalledEntry");
  InstalledEntry e;
  std::set<std::string> seen;
  bool has_id = false;
  for (const auto& m : v.members) {
    std::string key = m.key == "installed_at" ? "installedAt" : m.key;
    if (!seen.insert(key).second) throw json::Error("duplicate field `" + key + "`", m.key_end);
    if (key == "id") {
      e.id = json::as_string(m.value);
      has_id = true;
    } else if (key == "root") {
      e.root = json::as_string(m.value);
    } else if (key == "source") {
      e.source = json::as_string(m.value);
    } else if (key == "version") {
      e.version = json::as_string(m.value);
    } else if (key == "enabled") {
      e.enabled = json::as_bool(m.value);
    } else if (key == "trust") {
      e.trust = json::as_string(m.value);
    } else if (key == "installedAt") {
      e.installed_at = json::as_string(m.value);
    } else {
      e.extra[key] = detail::to_ordered(m.value);
    }
  }
  if (!has_id) throw json::Error("missing field `id`", v.end);
  return e;
}

std::vector<InstalledEntry> read_installed_json(const json::Node& v) {
  std::vector<InstalledEntry> out;
  json::Record("InstalledJson")
      .required("version", [](const json::Node& n) { (void)json::as_u32(n); })
      .required("plugins", out, [](const json::Node& n) { return json::as_list(n, read_entry); })
      .read(v);
  return out;
}

std::string err_text(const std::exception& e) { return e.what(); }

// The read without the lock; `rewrite` says whether the caller must write the list back.
std::vector<InstalledEntry> read_unlocked(bool& rewrite) {
  rewrite = false;
  fs::path path = kimi_installed_json_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return {};
  std::string text = detail::read_text_file(path);
  fs::path managed = kimi_managed_plugins_dir();
  std::string trimmed(helpers::trim_unicode(text));
  std::vector<InstalledEntry> list;
  if (!trimmed.empty() && trimmed[0] == '[') {
    try {
      list = json::read_text(trimmed, [](const json::Node& n) { return json::as_list(n, read_entry); });
    } catch (const json::Error& e) {
      throw AppError::invalid("parse installed.json (array): " + err_text(e));
    }
    rewrite = true;
  } else {
    json::Node root;
    try {
      root = json::parse(text);
    } catch (const json::Error& e) {
      throw AppError::invalid("parse installed.json: " + err_text(e));
    }
    const json::Node* plugins = nullptr;
    if (root.kind == json::Kind::kObject)
      for (const auto& m : root.members)
        if (m.key == "plugins") plugins = &m.value;
    if (!plugins || (plugins->kind != json::Kind::kArray && plugins->kind != json::Kind::kObject))
      throw AppError::invalid("installed.json 缺 plugins 字段");
    if (plugins->kind == json::Kind::kArray) {
      try {
        list = read_installed_json(root);
      } catch (const json::Error& e) {
        throw AppError::invalid("parse installed.json: " + err_text(e));
      }
    } else {
      std::vector<const json::Member*> members;
      for (const auto& m : plugins->members) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
      for (const auto* m : members) {
        try {
          list.push_back(read_entry(m->value));
        } catch (const json::Error& e) {
          throw AppError::invalid("parse installed.json entry: " + err_text(e));
        }
      }
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
      rewrite = true;
    }
  }
  for (auto& e : list) {
    if (e.root.empty()) {
      e.root = detail::path_text(managed / e.id);
      rewrite = true;
    }
  }
  return list;
}

void write_unlocked(const std::vector<InstalledEntry>& entries) {
  fs::path path = kimi_installed_json_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw AppError::io("create " + detail::path_text(path.parent_path()) + ": " + ec.message());
  std::string text;
  try {
    text = installed_json_text(entries);
  } catch (const std::exception& e) {
    throw AppError::invalid(std::string("serialize installed.json: ") + e.what());
  }
  try {
    config_files::replace_file(path, text);
  } catch (const std::system_error& e) {
    throw AppError::io("write " + detail::path_text(path) + ": " + e.code().message());
  }
}

std::vector<InstalledEntry> read_and_migrate() {
  bool rewrite = false;
  auto list = read_unlocked(rewrite);
  if (rewrite) {
    try {
      write_unlocked(list);
    } catch (const std::exception& e) {
      std::cerr << "[kimi plugins] installed.json 迁移重写失败: " << e.what() << std::endl;
    }
  }
  return list;
}

}  // namespace

fs::path kimi_installed_json_path() {
  return kimi::kimi_code_home() / "plugins" / "installed.json";
}
fs::path kimi_managed_plugins_dir() {
  return kimi::kimi_code_home() / "plugins" / "managed";
}

OrderedJson installed_entry_json(const InstalledEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["id"] = e.id;
  j["root"] = e.root;
  j["source"] = e.source;
  j["version"] = e.version;
  j["enabled"] = e.enabled;
  j["trust"] = e.trust;
  j["installedAt"] = e.installed_at;
  for (const auto& [k, v] : e.extra) j[k] = v;  // std::map: byte order
  return j;
}

std::string installed_json_text(const std::vector<InstalledEntry>& entries) {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = 1;
  doc["plugins"] = OrderedJson::array();
  for (const auto& e : entries) doc["plugins"].push_back(installed_entry_json(e));
  return doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::vector<InstalledEntry> read_kimi_installed_plugins() {
  std::vector<InstalledEntry> out;
  config_files::with_file_edit_lock(kimi_installed_json_path(), [&] { out = read_and_migrate(); });
  return out;
}

void write_kimi_installed_plugins(const std::vector<InstalledEntry>& entries) {
  config_files::with_file_edit_lock(kimi_installed_json_path(), [&] { write_unlocked(entries); });
}

void kimi_plugin_set_enabled(const std::string& id, bool enabled) {
  config_files::with_file_edit_lock(kimi_installed_json_path(), [&] {
    auto list = read_and_migrate();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
    if (it == list.end()) throw AppError::not_found("插件未安装: " + id);
    it->enabled = enabled;
    write_unlocked(list);
  });
}

void kimi_plugin_uninstall(const std::string& id) {
  config_files::with_file_edit_lock(kimi_installed_json_path(), [&] {
    auto list = read_and_migrate();
    auto before = list.size();
    std::erase_if(list, [&](const auto& e) { return e.id == id; });
    if (list.size() == before) throw AppError::not_found("插件未安装: " + id);
    write_unlocked(list);
  });
}

InstalledEntry register_installed_plugin(const std::string& id, const std::string& source, const std::string& version,
                                         const std::string& trust) {
  InstalledEntry entry;
  config_files::with_file_edit_lock(kimi_installed_json_path(), [&] {
    auto list = read_and_migrate();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
    if (it != list.end()) list.erase(it);
    entry.id = id;
    entry.root = detail::path_text(kimi_managed_plugins_dir() / id);
    entry.source = source;
    entry.version = version;
    entry.enabled = true;
    entry.trust = trust;
    entry.installed_at = rfc3339_utc_now();
    list.push_back(entry);
    write_unlocked(list);
  });
  return entry;
}

}  // namespace tw::kimi
