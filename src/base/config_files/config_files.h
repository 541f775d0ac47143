// Reading and rewriting the agent CLIs' own configuration files (JSON settings, TOML
// config.toml). These files belong to the user: a rewrite never leaves a half-written
// file, keeps the file's mode, and (for TOML) keeps every line the caller did not change.
// Every failure is a tw::AppError whose text names the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/config_files/toml_doc.h"
#include "base/core/core.h"

namespace tw::config_files {

// The TOML document of `path`; an empty document when the file does not exist.
// Errors: Io "读取 {path} 失败: {error}", Invalid "解析 {path} 失败: {parser message}".
TomlDocument read_toml_document(const std::filesystem::path& path);

// Creates the parent folder, then replaces the file with the document's text.
// Errors: Io "创建目录 {folder} 失败: {error}", Io "写入 {path} 失败: {error}".
void write_toml_document(const std::filesystem::path& path, const TomlDocument& doc);

// The JSON object of `path`; an empty object when the file does not exist or holds only
// white space. Errors: Io "read {path}: {error}" (also for text that is not UTF-8),
// Invalid "parse {path}: {message}", Invalid "{path} is not a JSON object".
nlohmann::json read_json_file(const std::filesystem::path& path);

// `original` (a JSON text) changed to hold `updated`, as a person editing it by hand would:
// members and elements equal in both keep their bytes and places; a member that is gone
// leaves with its separator; a new member goes at the end of its object, an added element
// where it was added, both written in the file's own indentation, key spacing and line
// end. Text that does not parse, or holds one key twice in an object, gives `updated`
// pretty-printed with two spaces. Text in `updated` that is not UTF-8 throws nlohmann's
// type_error.
std::string edit_json_text(std::string_view original, const nlohmann::json& updated);

// Creates the parent folder, then replaces the file with `value`: an existing file is
// edited with edit_json_text; a new or blank one gets `value` pretty-printed (two spaces,
// object keys in byte order, no line end after the last bracket).
// Errors: Io "create_dir {folder}: {error}", Internal "serialize settings: {message}",
// Io "write {path}: {error}".
void write_json_file(const std::filesystem::path& path, const nlohmann::json& value);

// One model of the Codex model catalog (one element of its `models` array).
struct ModelCatalogEntry {
  std::string slug;
  uint64_t context_window = 0;
  bool listed_shell_command = false;
};

// Fails with Internal "模型目录条目缺少 slug" when `entry` is not an object with a string
// `slug`; the other fields never fail.
ModelCatalogEntry read_model_catalog_entry(const nlohmann::json& entry);

// Replaces the content of `path` safely: the bytes go to a temporary sibling that is
// flushed to disk and renamed over the file, so readers see the old file or the new one,
// never a mix. An existing file keeps its permission bits; a symbolic link keeps
// pointing where it did (its target is replaced). The parent folder must exist.
// Throws std::system_error; the temporary file is gone afterwards either way.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

// Runs `edit` (read, change, replace) alone among this process's edits of the file (paths compared absolute and
// normal). If another program rewrites the file meanwhile, replace_file writes nothing and `edit` reruns on the new
// content (8 tries, then Io "{path} 正被其他程序反复改写，本次修改未写入，请稍后重试"); rethrows what `edit` throws.
void with_file_edit_lock(const std::filesystem::path& path, const std::function<void()>& edit);

// Runs `edit` holding the lock folder `path` + ".lock" that other programs keep beside the
// file (made with mkdir, removed after: the convention of Node's lock libraries, which Claude
// Code keeps for ~/.claude.json; a rename of ours between its read and its write would be
// lost). A lock folder untouched for 10 s was left by a program that died and is taken over;
// a live one is waited for up to 10 s, then fails with Io
// "{path} 正被其他程序锁定（{lock}），本次修改未写入，请稍后重试".
// Rethrows what `edit` throws; the folder is removed either way.
void with_lock_folder(const std::filesystem::path& path, const std::function<void()>& edit);

}  // namespace tw::config_files
