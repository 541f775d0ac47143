// Reading one member of a zip or gzip-compressed tar archive held in memory (libarchive).
// Nothing is written to disk. A member whose name climbs out with ".." or starts at the
// root is never handed out, and a member is read only up to a cap, so an archive that
// announces or inflates to a huge size cannot take the process's memory.

#include <memory>

#include "base/archive/archive.h"
#include "base/core/core.h"
#include "features/deps/deps.h"

namespace tw::deps {

namespace {

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::string error_of(struct archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

std::string entry_name(struct archive_entry* e) {
  if (const char* utf8 = archive_entry_pathname_utf8(e)) return utf8;
  const char* raw = archive_entry_pathname(e);
  return raw ? lossy_utf8(raw) : std::string();
}

bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

std::string last_component(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

ArchivePtr open_memory(std::string_view bytes, bool zip) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  int r = archive_read_open_memory(a.get(), bytes.data(), bytes.size());
  if (r != ARCHIVE_OK) {
    std::string why = error_of(a.get());
    if (zip) throw AppError::io("打开 zip 失败: " + why);
    throw AppError::io("读取 tar 失败: " + why);
  }
  return a;
}

// The current entry's data; `what` names the failure text's subject.
std::string read_data(struct archive* a, struct archive_entry* e, size_t cap, const std::string& fail_prefix,
                      const std::string& fail_suffix_name) {
  std::string out;
  if (archive_entry_size_is_set(e)) {
    la_int64_t announced = archive_entry_size(e);
    if (announced > 0 && static_cast<uint64_t>(announced) > cap) {
      throw AppError::io(fail_prefix + fail_suffix_name + "超过大小上限 (" + std::to_string(cap >> 20) + " MiB)");
    }
    if (announced > 0) out.reserve(static_cast<size_t>(announced));
  }
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) throw AppError::io(fail_prefix + fail_suffix_name + error_of(a));
    if (out.size() + static_cast<size_t>(n) > cap) {
      throw AppError::io(fail_prefix + fail_suffix_name + "超过大小上限 (" + std::to_string(cap >> 20) + " MiB)");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool is_folder(struct archive_entry* e, const std::string& name) {
  return (!name.empty() && name.back() == '/') || archive_entry_filetype(e) == AE_IFDIR;
}

}  // namespace

std::string zip_read_member(std::string_view bytes, std::string_view name, size_t cap) {
  ArchivePtr a = open_memory(bytes, true);
  const std::string wanted(name);
  std::string last_error = "specified file not found in archive";
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      last_error = error_of(a.get());
      break;
    }
    std::string entry = entry_name(e);
    if (entry != wanted || !safe_name(entry) || is_folder(e, entry)) continue;
    return read_data(a.get(), e, cap, "读取 " + wanted + " 失败: ", "");
  }
  throw AppError::io("zip 内缺 " + wanted + ": " + last_error);
}

std::string zip_first_file(std::string_view bytes, size_t cap) {
  ArchivePtr a = open_memory(bytes, true);
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw AppError::io("读取 zip 条目失败: " + error_of(a.get()));
    std::string entry = entry_name(e);
    if (is_folder(e, entry) || !safe_name(entry)) continue;
    return read_data(a.get(), e, cap, "读取 zip 成员失败: ", "");
  }
  throw AppError::io("zip 内无常规文件");
}

std::string tar_gz_read_member(std::string_view bytes, std::string_view name, size_t cap) {
  ArchivePtr a = open_memory(bytes, false);
  const std::string wanted(name);
  for (bool first = true;; first = false) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      std::string why = error_of(a.get());
      if (first) throw AppError::io("读取 tar 失败: " + why);
      throw AppError::io("tar entry 失败: " + why);
    }
    const char* raw = archive_entry_pathname_utf8(e);
    if (!raw) raw = archive_entry_pathname(e);
    if (!raw) continue;  // a path that cannot be decoded is skipped
    std::string entry = raw;
    if (!safe_name(entry) || archive_entry_filetype(e) != AE_IFREG) continue;
    if (last_component(entry) != wanted) continue;
    return read_data(a.get(), e, cap, "读取 " + wanted + " 失败: ", "");
  }
  throw AppError::io("tar.gz 内缺 " + wanted);
}

}  // namespace tw::deps
