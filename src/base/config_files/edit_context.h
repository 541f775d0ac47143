// The bookkeeping between with_file_edit_lock and replace_file: inside an edit of a file,
// replace_file first checks that the file still holds what it held when the edit began.
#pragma once

#include <filesystem>
#include <string_view>

namespace tw::config_files {

// Throws the edit's restart signal when `path` is being edited on this thread and its
// content changed since the edit (re)started.
void before_replace(const std::filesystem::path& path);
// Our own write is the content the edit now expects.
void after_replace(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tw::config_files
