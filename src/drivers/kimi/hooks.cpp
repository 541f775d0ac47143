// Kimi Code hooks in config.toml. Every change is one read-modify-write under the file's
// edit lock, written atomically; it rewrites only the keys of the table it addresses, so
// a user's comments, own keys and other tables keep their bytes.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/kimi/cli.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/cli_path.h"

namespace tw::kimi {

namespace fs = std::filesystem;
using config_files::TomlDocument;
using config_files::TomlValue;

namespace {

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

// The document of `path`; `missing_ok` gives an empty document for a missing file.
TomlDocument load(const fs::path& path, bool missing_ok) {
  std::error_code ec;
  if (missing_ok && !fs::exists(path, ec) && !ec) return TomlDocument();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw AppError::io("read " + path_text(path) + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!is_valid_utf8(text)) throw AppError::io("read " + path_text(path) + ": stream did not contain valid UTF-8");
  try {
    return TomlDocument::parse(text);
  } catch (const config_files::TomlParseError& e) {
    throw AppError::invalid(std::string("解析 config.toml 失败: ") + e.what());
  }
}

void save(const fs::path& path, const TomlDocument& doc) {
  try {
    config_files::replace_file(path, doc.to_string());
  } catch (const std::system_error& e) {
    throw AppError::io("write " + path_text(path) + ": " + e.code().message());
  }
}

TomlValue entry_table(const KimiHookEntry& e) {
  TomlValue t = TomlValue::table();
  t.set("event", TomlValue::string(e.event));
  if (e.matcher) t.set("matcher", TomlValue::string(*e.matcher));
  t.set("command", TomlValue::string(e.command));
  if (e.timeout) t.set("timeout", TomlValue::integer(*e.timeout));
  return t;
}

// The entry at `position`, refused when out of range or when it no longer has `event`.
const KimiHookTable& addressed(const std::vector<KimiHookTable>& tables, size_t position, const std::string& event) {
  if (position >= tables.size()) throw AppError::invalid("hooks 索引 " + std::to_string(position) + " 越界");
  if (tables[position].entry.event != event) throw AppError::invalid("hook 已变化，请刷新");
  return tables[position];
}

}  // namespace

std::vector<KimiHookTable> read_kimi_hook_tables(const TomlDocument& doc) {
  std::vector<KimiHookTable> out;
  auto hooks = doc.get({"hooks"});
  if (!hooks || !hooks->is_array_of_tables()) return out;
  const auto& tables = hooks->elements();
  for (size_t i = 0; i < tables.size(); ++i) {
    const TomlValue& t = tables[i];
    const TomlValue* event = t.find("event");
    const TomlValue* command = t.find("command");
    if (!event || !event->as_string() || event->as_string()->empty()) continue;
    if (!command || !command->as_string() || command->as_string()->empty()) continue;
    KimiHookEntry e;
    e.event = *event->as_string();
    e.command = *command->as_string();
    if (const TomlValue* m = t.find("matcher"); m && m->as_string()) e.matcher = *m->as_string();
    // A timeout outside 0..2^32-1 is no timeout, not its lowest 32 bits: -1 would
    // otherwise become a wait of 136 years.
    if (const TomlValue* to = t.find("timeout"); to && to->as_integer()) {
      int64_t v = *to->as_integer();
      if (v >= 0 && v <= std::numeric_limits<uint32_t>::max()) e.timeout = static_cast<uint32_t>(v);
    }
    out.push_back({std::move(e), i});
  }
  return out;
}

std::vector<KimiHookEntry> read_kimi_hook_entries(const TomlDocument& doc) {
  std::vector<KimiHookEntry> out;
  for (auto& t : read_kimi_hook_tables(doc)) out.push_back(std::move(t.entry));
  return out;
}

void write_kimi_hook_entries(const fs::path& path, TomlDocument& doc, const std::vector<KimiHookEntry>& entries) {
  doc.remove({"hooks"});
  if (!entries.empty()) {
    std::vector<TomlValue> tables;
    for (const auto& e : entries) tables.push_back(entry_table(e));
    doc.set({"hooks"}, TomlValue::array_of_tables(std::move(tables)));
  }
  save(path, doc);
}

fs::path kimi_config_toml_path() {
  return kimi::kimi_code_home() / "config.toml";
}

std::vector<KimiHookEntry> kimi_list_hook_groups() {
  return read_kimi_hook_entries(load(kimi_config_toml_path(), true));
}

size_t kimi_create_hook_group(const KimiHookEntry& entry) {
  const fs::path path = kimi_config_toml_path();
  size_t position = 0;
  config_files::with_file_edit_lock(path, [&] {
    TomlDocument doc = load(path, true);
    auto hooks = doc.get({"hooks"});
    if (hooks && !hooks->is_array_of_tables()) throw AppError::internal("hooks 不是数组表");
    position = read_kimi_hook_tables(doc).size();
    doc.append_table({"hooks"}, entry_table(entry));
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw AppError::io("create dir " + path_text(path.parent_path()) + ": " + ec.message());
    save(path, doc);
  });
  return position;
}

void kimi_update_hook_group(size_t position, const std::string& event, const KimiHookEntry& entry) {
  const fs::path path = kimi_config_toml_path();
  config_files::with_file_edit_lock(path, [&] {
    TomlDocument doc = load(path, false);
    const size_t index = addressed(read_kimi_hook_tables(doc), position, event).table_index;
    const config_files::TomlPath table{"hooks", index};
    auto key = [&](const char* k) {
      config_files::TomlPath p = table;
      p.emplace_back(k);
      return p;
    };
    doc.set(key("event"), TomlValue::string(entry.event));
    if (entry.matcher) {
      doc.set(key("matcher"), TomlValue::string(*entry.matcher));
    } else {
      doc.remove(key("matcher"));
    }
    doc.set(key("command"), TomlValue::string(entry.command));
    if (entry.timeout) {
      doc.set(key("timeout"), TomlValue::integer(*entry.timeout));
    } else {
      doc.remove(key("timeout"));
    }
    save(path, doc);
  });
}

void kimi_delete_hook_group(size_t position, const std::string& event) {
  const fs::path path = kimi_config_toml_path();
  config_files::with_file_edit_lock(path, [&] {
    TomlDocument doc = load(path, false);
    const size_t index = addressed(read_kimi_hook_tables(doc), position, event).table_index;
    doc.remove({"hooks", index});
    save(path, doc);
  });
}

std::vector<hooks::HookGroup> kimi_hook_groups(const std::vector<KimiHookEntry>& entries) {
  std::vector<hooks::HookGroup> out;
  for (size_t n = 0; n < entries.size(); ++n) {
    const auto& e = entries[n];
    hooks::HookGroup g;
    g.id = hooks::format_hook_group_id("kimi", e.event, n);
    g.event = e.event;
    g.matcher = e.matcher;
    hooks::HookAction a;
    a.type = "command";
    a.command = e.command;
    a.timeout = e.timeout;
    g.actions.push_back(std::move(a));
    g.scope = hooks::HookScope::kUser;
    g.source = hooks::HookSource{hooks::HookSource::Kind::kUser, ""};
    g.editable = true;
    out.push_back(std::move(g));
  }
  return out;
}

std::optional<KimiHookEntry> kimi_hook_entry_from_group(const hooks::HookGroupInput& group) {
  if (group.actions.empty()) return std::nullopt;
  KimiHookEntry e;
  e.event = group.event;
  e.matcher = group.matcher;
  e.command = group.actions[0].command.value_or("");
  e.timeout = group.actions[0].timeout;
  return e;
}

namespace {

// An entry holds one command, so a group without actions, or whose first action has no
// command, is refused with the group check's words rather than written as an entry the
// next listing would hide.
void check_kimi_hook_group(const hooks::HookGroupInput& in) {
  if (in.actions.empty()) throw AppError::invalid("至少需要一个动作");
  const auto& first = in.actions.front();
  if (!first.command || is_unicode_blank(*first.command)) throw AppError::invalid("command 类型必须填写 command 字段");
}

// The answered group is made from the input, at the position the entry took.
hooks::HookGroup answered_kimi_hook_group(const std::string& event, size_t n, const hooks::HookGroupInput& in) {
  hooks::HookGroup g;
  g.id = hooks::format_hook_group_id("kimi", event, n);
  g.event = in.event;
  g.matcher = in.matcher;
  g.actions = in.actions;
  g.scope = hooks::HookScope::kUser;
  g.source = hooks::hook_source_of_scope(hooks::HookScope::kUser);
  return g;
}

}  // namespace

hooks::HookFamilyEditor kimi_hook_editor() {
  hooks::HookFamilyEditor e;
  e.list = [](const hooks::HookFamilyEditor::Root&) { return kimi_hook_groups(kimi_list_hook_groups()); };
  e.create = [](hooks::HookScope, const hooks::HookFamilyEditor::Root&, const hooks::HookGroupInput& in) {
    check_kimi_hook_group(in);
    auto entry = kimi_hook_entry_from_group(in);
    size_t n = entry ? kimi_create_hook_group(*entry) : kimi_list_hook_groups().size();
    return answered_kimi_hook_group(in.event, n, in);
  };
  e.update = [](hooks::HookScope, const hooks::HookFamilyEditor::Root&, std::string_view id,
                const hooks::HookGroupInput& in) {
    hooks::HookGroupId parsed = hooks::parse_hook_group_id(id);
    check_kimi_hook_group(in);
    if (auto entry = kimi_hook_entry_from_group(in)) kimi_update_hook_group(parsed.index, parsed.event, *entry);
    return answered_kimi_hook_group(in.event, parsed.index, in);
  };
  e.remove = [](hooks::HookScope, const hooks::HookFamilyEditor::Root&, std::string_view id) {
    hooks::HookGroupId parsed = hooks::parse_hook_group_id(id);
    kimi_delete_hook_group(parsed.index, parsed.event);
  };
  return e;
}

}  // namespace tw::kimi
