#include "core/core.h"

#include <cstdio>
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

}  // namespace tw
