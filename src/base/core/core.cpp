#include "base/core/core.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tw {

AppError::AppError(Kind kind, std::string text, std::string searched, std::string product)
    : std::runtime_error(display(kind, text, searched, product)),
      kind_(kind),
      text_(std::move(text)),
      searched_(std::move(searched)),
      product_(std::move(product)) {}

AppError AppError::cli_not_found(std::string bin, std::string searched, std::string product) {
  return AppError(Kind::kCliNotFound, std::move(bin), std::move(searched), std::move(product));
}

std::string AppError::display(Kind kind, const std::string& text, const std::string& searched,
                              const std::string& product) {
  switch (kind) {
    case Kind::kNotFound: return "not found: " + text;
    case Kind::kInvalid: return "invalid input: " + text;
    case Kind::kIo: return "io error: " + text;
    case Kind::kInternal: return "internal: " + text;
    case Kind::kGitNotFound: return "git executable not found";
    case Kind::kGitCommand: return "git command failed: " + text;
    case Kind::kNotGitRepo: return "not a git repository";
    case Kind::kBinaryFile: return "binary file: " + text;
    case Kind::kIndexOutOfRange: return "index out of range: " + text;
    case Kind::kCliNotFound:
      return "未找到可执行文件 " + text + "(已搜索:" + searched + ")。请确认已安装 " + product +
             ",或在 设置 \u2192 常规 中指定 CLI 命令或路径。";
  }
  return text;
}

namespace {
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string AppError::diagnostic() const {
  switch (kind_) {
    case Kind::kNotFound: return "NotFound(" + quoted(text_) + ")";
    case Kind::kInvalid: return "Invalid(" + quoted(text_) + ")";
    case Kind::kIo: return "Io(" + quoted(text_) + ")";
    case Kind::kInternal: return "Internal(" + quoted(text_) + ")";
    case Kind::kGitNotFound: return "GitNotFound";
    case Kind::kGitCommand: return "GitCommand(" + quoted(text_) + ")";
    case Kind::kNotGitRepo: return "NotGitRepo";
    case Kind::kBinaryFile: return "BinaryFile(" + quoted(text_) + ")";
    case Kind::kIndexOutOfRange: return "IndexOutOfRange(" + quoted(text_) + ")";
    case Kind::kCliNotFound:
      return "CliNotFound { bin: " + quoted(text_) + ", searched: " + quoted(searched_) +
             ", product: " + quoted(product_) + " }";
  }
  return {};
}

void log_line(std::string_view tag, std::string_view message) {
  static std::mutex mu;
  std::string line;
  line.reserve(tag.size() + message.size() + 2);
  line.append(tag).append(" ").append(message).append("\n");
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string mask_secret(std::string_view secret) {
  if (secret.size() < 12) return "***";
  return std::string(secret.substr(0, 4)) + "…" + std::string(secret.substr(secret.size() - 4));
}

size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

size_t utf8_invalid_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t want;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) want = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    want = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    want = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  for (; k < want && i + k < s.size(); ++k) {
    unsigned char x = b(i + k);
    bool ok = k == 1 ? (x >= lo && x <= hi) : (x & 0xC0) == 0x80;
    if (!ok) break;
  }
  return k;
}

bool is_valid_utf8(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // Runs of ASCII, 32 and then 8 bytes at a time: most text read from agents and
    // providers is; a sequence is only decoded where a byte above ASCII stands.
    for (uint64_t w[4]; n - i >= 32; i += 32) {
      std::memcpy(w, s.data() + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
    }
    for (uint64_t w; n - i >= 8; i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if ((w & kHigh) != 0) break;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i >= n) break;
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void* open_library(const char* soname, std::string& error) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    error = why ? why : "dlopen failed";
  }
  return library;
}

void* find_symbol(void* library, const char* name) { return dlsym(library, name); }

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += "\xEF\xBF\xBD";
    i += utf8_invalid_length(s, i);
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec.assign(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_unicode_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    const auto lead = static_cast<unsigned char>(s[i]);
    char32_t c = len == 1 ? lead : lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_unicode_white_space(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace tw
