// libarchive and the libraries it brings (XML, ACLs, nettle, bzip2) are opened at the
// first call, not at every start: only the dependency manager and Kimi Code's plugin
// installer read archives, and the loader spent more than a millisecond of each start on
// them. The functions those rooms call are defined here under their own names and
// forward to the library, opened once with its symbols kept out of the global scope.
// Without it every call fails as libarchive fails: a null archive, ARCHIVE_FATAL, and an
// error text that says why.

#include <mutex>
#include <string>

#include "base/archive/archive.h"
#include "base/core/core.h"

namespace {

#define TW_ARCHIVE_FUNCTIONS(X)                                                                  \
  X(archive_read_new) X(archive_read_free) X(archive_read_support_format_tar)                   \
  X(archive_read_support_format_zip) X(archive_read_support_format_zip_seekable)                \
  X(archive_read_support_filter_gzip) X(archive_read_open_memory) X(archive_read_open_filename) \
  X(archive_read_next_header) X(archive_read_data) X(archive_read_data_block)                   \
  X(archive_error_string) X(archive_entry_pathname) X(archive_entry_pathname_utf8)              \
  X(archive_entry_filetype) X(archive_entry_symlink) X(archive_entry_hardlink)                  \
  X(archive_entry_size) X(archive_entry_size_is_set)

struct Archive {
#define TW_SLOT(name) decltype(&::name) name = nullptr;
  TW_ARCHIVE_FUNCTIONS(TW_SLOT)
#undef TW_SLOT
  bool ok = false;
  std::string why;  // why the library could not be opened
};

const Archive& lib() {
  static Archive a;
  static std::once_flag once;
  std::call_once(once, [] {
    a.why = tw::load_library("libarchive.so.13", "[archive]", "cannot load libarchive", [](void* handle) {
      bool all = true;
#define TW_BIND(name) all = all && tw::bind_symbol(handle, #name, a.name);
      TW_ARCHIVE_FUNCTIONS(TW_BIND)
#undef TW_BIND
      return all;
    });
    a.ok = a.why.empty();
  });
  return a;
}

}  // namespace

extern "C" {

struct archive* archive_read_new() { return lib().ok ? lib().archive_read_new() : nullptr; }
int archive_read_free(struct archive* a) { return lib().ok ? lib().archive_read_free(a) : ARCHIVE_FATAL; }
int archive_read_support_format_tar(struct archive* a) {
  return lib().ok ? lib().archive_read_support_format_tar(a) : ARCHIVE_FATAL;
}
int archive_read_support_format_zip(struct archive* a) {
  return lib().ok ? lib().archive_read_support_format_zip(a) : ARCHIVE_FATAL;
}
int archive_read_support_format_zip_seekable(struct archive* a) {
  return lib().ok ? lib().archive_read_support_format_zip_seekable(a) : ARCHIVE_FATAL;
}
int archive_read_support_filter_gzip(struct archive* a) {
  return lib().ok ? lib().archive_read_support_filter_gzip(a) : ARCHIVE_FATAL;
}
int archive_read_open_memory(struct archive* a, const void* buf, size_t size) {
  return lib().ok ? lib().archive_read_open_memory(a, buf, size) : ARCHIVE_FATAL;
}
int archive_read_open_filename(struct archive* a, const char* file, size_t block) {
  return lib().ok ? lib().archive_read_open_filename(a, file, block) : ARCHIVE_FATAL;
}
int archive_read_next_header(struct archive* a, struct archive_entry** e) {
  return lib().ok ? lib().archive_read_next_header(a, e) : ARCHIVE_FATAL;
}
la_ssize_t archive_read_data(struct archive* a, void* buf, size_t size) {
  return lib().ok ? lib().archive_read_data(a, buf, size) : ARCHIVE_FATAL;
}
int archive_read_data_block(struct archive* a, const void** buf, size_t* size, la_int64_t* offset) {
  return lib().ok ? lib().archive_read_data_block(a, buf, size, offset) : ARCHIVE_FATAL;
}
const char* archive_error_string(struct archive* a) {
  return lib().ok ? lib().archive_error_string(a) : lib().why.c_str();
}
const char* archive_entry_pathname(struct archive_entry* e) {
  return lib().ok ? lib().archive_entry_pathname(e) : nullptr;
}
const char* archive_entry_pathname_utf8(struct archive_entry* e) {
  return lib().ok ? lib().archive_entry_pathname_utf8(e) : nullptr;
}
__LA_MODE_T archive_entry_filetype(struct archive_entry* e) { return lib().ok ? lib().archive_entry_filetype(e) : 0; }
const char* archive_entry_symlink(struct archive_entry* e) {
  return lib().ok ? lib().archive_entry_symlink(e) : nullptr;
}
const char* archive_entry_hardlink(struct archive_entry* e) {
  return lib().ok ? lib().archive_entry_hardlink(e) : nullptr;
}
la_int64_t archive_entry_size(struct archive_entry* e) { return lib().ok ? lib().archive_entry_size(e) : 0; }
int archive_entry_size_is_set(struct archive_entry* e) { return lib().ok ? lib().archive_entry_size_is_set(e) : 0; }

}  // extern "C"
