// Plugin archives (zip, gzip-compressed tar) unpacked with libarchive into an empty folder.
// Only folders and regular files are written: a link entry is refused rather than
// created, so nothing later can be written or copied through one. Unpacked bytes and the
// number of entries are capped so a small archive cannot fill the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/archive/archive.h"
#include "base/core/core.h"
#include "drivers/kimi/plugins/internal.h"

namespace tw::kimi {

namespace {

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::vector<std::string_view> split_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool has_drive(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':';
}

// The path's normal pieces joined under `target` ("." and empty pieces dropped).
fs::path output_path(const fs::path& target, std::string_view path) {
  fs::path out = target;
  for (auto piece : split_pieces(path))
    if (!piece.empty() && piece != ".") out /= std::string(piece);
  return out;
}

std::string errno_text() { return std::strerror(errno); }

class Limits {
 public:
  explicit Limits(const ExtractLimits& l) : l_(l) {}
  void entry() {
    if (++entries_ > l_.max_entries)
      throw AppError::invalid("归档条目超过上限 (" + std::to_string(l_.max_entries) + " 个)，已拒绝");
  }
  void bytes(size_t n) {
    total_ += n;
    if (total_ > l_.max_total_bytes)
      throw AppError::invalid("归档解压后超过大小上限 (" + std::to_string(l_.max_total_bytes >> 20) + " MiB)，已拒绝");
  }

 private:
  ExtractLimits l_;
  uint64_t entries_ = 0;
  uint64_t total_ = 0;
};

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw AppError::io("创建目录 " + detail::path_text(dir) + ": " + ec.message());
}

// Writes the current entry's data to `out`; the folder chain was made by us, holds no links,
// and O_NOFOLLOW keeps even a raced-in link from being written through.
void write_entry_data(struct archive* a, const fs::path& out, Limits& limits, bool zip) {
  make_dirs(out.parent_path());
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw AppError::io("创建文件 " + detail::path_text(out) + ": " + errno_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      std::string cause = archive_error_string(a) ? archive_error_string(a) : "unknown error";
      if (zip) throw AppError::io("提取 " + detail::path_text(out) + ": " + cause);
      throw AppError::io("解压 tar 条目 " + detail::path_text(out) + ": " + cause);
    }
    // Sparse entries give holes as offsets; count them as the bytes they unpack to.
    if (offset > written) {
      limits.bytes(static_cast<size_t>(offset - written));
      if (::lseek(fd, offset, SEEK_SET) < 0) throw AppError::io("提取 " + detail::path_text(out) + ": " + errno_text());
      written = offset;
    }
    limits.bytes(size);
    const char* p = static_cast<const char*>(buf);
    size_t left = size;
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw AppError::io("提取 " + detail::path_text(out) + ": " + errno_text());
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    written += static_cast<la_int64_t>(size);
  }
  if (::ftruncate(fd, written) != 0) throw AppError::io("提取 " + detail::path_text(out) + ": " + errno_text());
}

std::string entry_name(struct archive_entry* e) {
  const char* utf8 = archive_entry_pathname_utf8(e);
  if (utf8) return utf8;
  const char* raw = archive_entry_pathname(e);
  return raw ? lossy_utf8(raw) : std::string();
}

void refuse_special(struct archive_entry* e, const std::string& name) {
  if (archive_entry_symlink(e) || archive_entry_filetype(e) == AE_IFLNK)
    throw AppError::invalid("拒绝链接条目: " + name);
  if (archive_entry_hardlink(e)) throw AppError::invalid("拒绝链接条目: " + name);
  auto type = archive_entry_filetype(e);
  if (type != AE_IFREG && type != AE_IFDIR && type != 0) throw AppError::invalid("拒绝特殊文件条目: " + name);
}

// A zip's central directory names, as stored. libarchive hands names out as C strings, so
// one holding a NUL would reach us cut short; read the directory ourselves to refuse it.
void refuse_zip_names_with_nul(const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) return;  // the open below reports it
  in.seekg(0, std::ios::end);
  auto size = static_cast<int64_t>(in.tellg());
  int64_t tail = std::min<int64_t>(size, 65557);
  std::string buf(static_cast<size_t>(tail), '\0');
  in.seekg(size - tail);
  in.read(buf.data(), tail);
  auto u16 = [](const std::string& b, size_t i) { return uint32_t(uint8_t(b[i])) | uint32_t(uint8_t(b[i + 1])) << 8; };
  auto u32 = [&](const std::string& b, size_t i) { return u16(b, i) | u16(b, i + 2) << 16; };
  size_t eocd = std::string::npos;
  for (size_t i = buf.size() >= 22 ? buf.size() - 22 : 0; i + 22 <= buf.size(); --i) {
    if (buf.compare(i, 4, "PK\x05\x06") == 0) {
      eocd = i;
      break;
    }
    if (i == 0) break;
  }
  if (eocd == std::string::npos) return;  // not a plain zip; libarchive decides
  uint32_t cd_size = u32(buf, eocd + 12);
  uint32_t cd_offset = u32(buf, eocd + 16);
  if (cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF || int64_t(cd_offset) + cd_size > size) return;
  std::string cd(cd_size, '\0');
  in.clear();
  in.seekg(cd_offset);
  in.read(cd.data(), cd_size);
  for (size_t i = 0; i + 46 <= cd.size();) {
    if (cd.compare(i, 4, "PK\x01\x02") != 0) return;
    size_t name_len = u16(cd, i + 28), extra = u16(cd, i + 30), comment = u16(cd, i + 32);
    if (i + 46 + name_len > cd.size()) return;
    std::string_view name(cd.data() + i + 46, name_len);
    if (name.find('\0') != std::string_view::npos)
      throw AppError::invalid("非法 zip 条目名: " + lossy_utf8(std::string(name.substr(0, name.find('\0')))) + "\\0" +
                              lossy_utf8(std::string(name.substr(name.find('\0') + 1))));
    i += 46 + name_len + extra + comment;
  }
}

// The zip rule for a stored name: no root or drive, no ".." climbing above the start.
bool zip_name_is_safe(std::string_view name) {
  if (name.empty() || is_sep(name[0]) || has_drive(name)) return false;
  int depth = 0;
  for (auto piece : split_pieces(name)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

ArchivePtr open_archive(bool zip) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  if (zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  return a;
}

}  // namespace

void check_archive_entry_path(std::string_view path) {
  for (auto piece : split_pieces(path))
    if (piece == "..") throw AppError::invalid("路径穿越拒绝: " + std::string(path));
  bool absolute = (path.size() >= 3 && has_drive(path) && is_sep(path[2])) ||
                  (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1]));
  if (absolute) throw AppError::invalid("绝对路径拒绝: " + std::string(path));
}

void extract_plugin_zip(const fs::path& archive, const fs::path& target, const ExtractLimits& limits_in) {
  {
    std::ifstream probe(archive, std::ios::binary);
    if (!probe) throw AppError::io("打开 " + detail::path_text(archive) + ": " + errno_text());
  }
  refuse_zip_names_with_nul(archive);
  ArchivePtr a = open_archive(true);
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
    throw AppError::invalid("读取 zip " + detail::path_text(archive) + ": " + archive_error_string(a.get()));
  Limits limits(limits_in);
  for (size_t index = 0;; ++index) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      std::string cause = archive_error_string(a.get()) ? archive_error_string(a.get()) : "unknown error";
      if (index == 0) throw AppError::invalid("读取 zip " + detail::path_text(archive) + ": " + cause);
      throw AppError::io("读取 zip 条目 " + std::to_string(index) + ": " + cause);
    }
    limits.entry();
    std::string name = entry_name(e);
    if (!zip_name_is_safe(name)) throw AppError::invalid("非法 zip 条目名: " + name);
    check_archive_entry_path(name);
    refuse_special(e, name);
    fs::path out = output_path(target, name);
    bool dir = is_sep(name.back()) || archive_entry_filetype(e) == AE_IFDIR;
    if (dir) {
      make_dirs(out);
    } else {
      write_entry_data(a.get(), out, limits, true);
    }
  }
}

void extract_plugin_tar_gz(const fs::path& archive, const fs::path& target, const ExtractLimits& limits_in) {
  {
    std::ifstream probe(archive, std::ios::binary);
    if (!probe) throw AppError::io("打开 " + detail::path_text(archive) + ": " + errno_text());
  }
  ArchivePtr a = open_archive(false);
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    std::string cause = archive_error_string(a.get()) ? archive_error_string(a.get()) : "unknown error";
    // libarchive recognises the format while opening: a file that is no archive fails
    // there, which is its first entry failing to read.
    // (The file itself opened above, so what fails here is the format.)
    throw AppError::io("tar 条目错误: " + cause);
  }
  Limits limits(limits_in);
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      std::string cause = archive_error_string(a.get()) ? archive_error_string(a.get()) : "unknown error";
      throw AppError::io("tar 条目错误: " + cause);
    }
    limits.entry();
    std::string name = entry_name(e);
    if (name.empty()) throw AppError::io("读取 tar 条目路径: empty path");
    check_archive_entry_path(name);
    refuse_special(e, name);
    // A leading root or drive is dropped: "/etc/y" lands at etc/y.
    std::string_view rel = name;
    if (has_drive(rel)) rel.remove_prefix(2);
    fs::path out = output_path(target, rel);
    if (out == target) continue;
    if (archive_entry_filetype(e) == AE_IFDIR) {
      make_dirs(out);
    } else {
      write_entry_data(a.get(), out, limits, false);
    }
  }
}

}  // namespace tw::kimi
