#include "platform/bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "platform/folders.h"

namespace tw::bootstrap {

namespace fs = std::filesystem;
using nlohmann::json;

AppFolders AppFolders::from_environment() {
  auto data = platform::app_data_dir();
  if (!data) throw std::runtime_error("app data dir unavailable: neither XDG_DATA_HOME nor HOME is set");
  auto config = platform::app_config_dir();
  if (!config) {
    throw std::runtime_error("app config dir unavailable: neither XDG_CONFIG_HOME nor HOME is set");
  }
  return {*data, *config};
}

namespace {

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

fs::path resolve_data_dir(const AppFolders& folders) {
  const BootstrapConfig cfg = read_bootstrap_file(folders.config);
  if (is_set(cfg.data_dir_override)) return fs::path(*cfg.data_dir_override);
  return folders.data;
}

fs::path attachment_dir_for(const fs::path& default_data_dir, const BootstrapConfig& config) {
  if (is_set(config.attachment_dir_override)) return fs::path(*config.attachment_dir_override);
  if (is_set(config.data_dir_override)) return fs::path(*config.data_dir_override) / "attachments";
  return default_data_dir / "attachments";
}

fs::path resolve_attachment_dir(const AppFolders& folders) {
  return attachment_dir_for(folders.data, read_bootstrap_file(folders.config));
}

BootstrapConfig load_bootstrap_config(const AppFolders& folders) {
  return read_bootstrap_file(folders.config);
}

void save_bootstrap_config(const BootstrapConfig& config, const AppFolders& folders) {
  write_bootstrap_file(folders.config, config);
}

// ---------------------------------------------------------------------------------------
// Writing

std::string serialize_bootstrap(const BootstrapConfig& config) {
  auto value = [](const std::optional<std::string>& v) -> std::string {
    if (!v) return "null";
    try {
      return json(*v).dump();
    } catch (const json::exception& e) {
      throw AppError::io(e.what());
    }
  };
  return "{\n  \"dataDirOverride\": " + value(config.data_dir_override) +
         ",\n  \"attachmentDirOverride\": " + value(config.attachment_dir_override) + "\n}";
}

void write_bootstrap_file(const fs::path& config_dir, const BootstrapConfig& config) {
  platform::create_private_dir(config_dir);
  const std::string bytes = serialize_bootstrap(config);  // nothing written on failure

  const fs::path target = config_dir / kBootstrapFileName;
  const fs::path tmp = config_dir / (std::string(kBootstrapFileName) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw AppError::io(tmp.string() + ": " + std::strerror(errno));
  // The replacement keeps the mode the user gave the original.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  const bool ok =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) throw AppError::io(tmp.string() + ": " + std::strerror(err));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    throw AppError::io(target.string() + ": " + std::strerror(errno));
  }
}

// ---------------------------------------------------------------------------------------
// Reading

namespace {

// Feeds the parser one byte at a time and remembers how far it got, so that errors found
// by our handler (not by the parser) can name a line and column too.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** high) : p_(p), high_(high) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (p_ > *high_) *high_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** high_;
};

enum class Field { kNone, kData, kAttachment, kIgnored };

class Handler : public nlohmann::json_sax<json> {
 public:
  Handler(std::string_view text, const char** high) : text_(text), high_(high) {}

  BootstrapConfig result;
  std::string error;

  bool null() override { return scalar(std::nullopt, "null"); }
  bool boolean(bool v) override {
    return scalar(std::nullopt, std::string("boolean `") + (v ? "true" : "false") + "`");
  }
  bool number_integer(number_integer_t v) override {
    return scalar(std::nullopt, "integer `" + std::to_string(v) + "`");
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(std::nullopt, "integer `" + std::to_string(v) + "`");
  }
  bool number_float(number_float_t, const string_t& s) override {
    return scalar(std::nullopt, "floating point `" + s + "`");
  }
  bool string(string_t& v) override { return scalar(v, "string " + json(v).dump()); }
  bool binary(binary_t&) override { return scalar(std::nullopt, "bytes"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      top_is_object_ = true;
      return true;
    }
    if (depth_ == 1 && !ignoring()) return fail("invalid type: map, expected a string");
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      top_is_object_ = false;
      return true;
    }
    if (depth_ == 1 && !ignoring()) return fail("invalid type: sequence, expected a string");
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (k == "dataDirOverride") {
      if (seen_data_) return fail("duplicate field `dataDirOverride`");
      seen_data_ = true;
      field_ = Field::kData;
    } else if (k == "attachmentDirOverride") {
      if (seen_attachment_) return fail("duplicate field `attachmentDirOverride`");
      seen_attachment_ = true;
      field_ = Field::kAttachment;
    } else {
      field_ = Field::kIgnored;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool ignoring() const { return top_is_object_ && field_ == Field::kIgnored; }

  bool close() {
    --depth_;
    if (depth_ == 1 && top_is_object_) field_ = Field::kNone;
    return true;
  }

  // A value: the whole document when depth is 0, a field or element at depth 1.
  bool scalar(const std::optional<std::string>& text, const std::string& what) {
    if (depth_ == 0) return fail("invalid type: " + what + ", expected struct BootstrapConfig");
    if (depth_ > 1) return true;
    std::optional<std::string>* target = nullptr;
    if (top_is_object_) {
      if (field_ == Field::kIgnored) return true;
      target = field_ == Field::kData ? &result.data_dir_override : &result.attachment_dir_override;
    } else {
      if (elements_ >= 2) return fail("invalid length 3, expected struct BootstrapConfig with 2 elements");
      target = elements_ == 0 ? &result.data_dir_override : &result.attachment_dir_override;
      ++elements_;
    }
    if (what == "null") {
      target->reset();
      return true;
    }
    if (!text) return fail("invalid type: " + what + ", expected a string");
    *target = *text;
    return true;
  }

  bool fail(const std::string& message) {
    std::size_t line = 1, column = 0;
    for (const char* p = text_.data(); p < *high_; ++p) {
      if (*p == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  std::string_view text_;
  const char** high_;
  int depth_ = 0;
  bool top_is_object_ = true;
  Field field_ = Field::kNone;
  bool seen_data_ = false;
  bool seen_attachment_ = false;
  int elements_ = 0;
};

}  // namespace

BootstrapConfig parse_bootstrap(std::string_view text) {
  const char* high = text.data();
  Handler handler(text, &high);
  CountingIterator first(text.data(), &high);
  CountingIterator last(text.data() + text.size(), &high);
  const bool ok = json::sax_parse(first, last, &handler, json::input_format_t::json, true);
  if (!ok) throw BootstrapParseError(handler.error.empty() ? "invalid JSON" : handler.error);
  return handler.result;
}

BootstrapConfig read_bootstrap_file(const fs::path& config_dir) {
  const fs::path path = config_dir / kBootstrapFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return {};
    log_line("[bootstrap]", "read " + path.string() + " failed: " + std::strerror(err ? err : EIO) +
                                " — using defaults");
    return {};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    log_line("[bootstrap]", "read " + path.string() + " failed: " + std::strerror(EIO) +
                                " — using defaults");
    return {};
  }
  if (!platform::is_valid_utf8(text)) {
    log_line("[bootstrap]", "read " + path.string() +
                                " failed: stream did not contain valid UTF-8 — using defaults");
    return {};
  }
  try {
    return parse_bootstrap(text);
  } catch (const BootstrapParseError& e) {
    log_line("[bootstrap]", "parse " + path.string() + " failed: " + e.what() + " — using defaults");
    return {};
  }
}

// ---------------------------------------------------------------------------------------
// Legacy copy and set-up

std::optional<fs::path> legacy_bootstrap_dir() {
  auto home = platform::xdg_config_home();
  if (!home) return std::nullopt;
  return *home / kLegacyIdentifier;
}

void copy_legacy_bootstrap(const fs::path& legacy_dir, const fs::path& config_dir) {
  const fs::path current = config_dir / kBootstrapFileName;
  const fs::path legacy = legacy_dir / kLegacyBootstrapFileName;
  struct stat st {};
  if (::lstat(current.c_str(), &st) == 0) return;  // a current file is never overwritten
  if (::lstat(legacy.c_str(), &st) != 0) return;
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) throw AppError::io(config_dir.string() + ": " + ec.message());
  // copy_options::none fails instead of overwriting, should a file appear meanwhile.
  fs::copy_file(legacy, current, fs::copy_options::none, ec);
  if (ec) throw AppError::io(current.string() + ": " + ec.message());
  log_line("[migrate]", "copied legacy bootstrap: " + legacy.string() + " -> " + current.string());
}

void migrate_legacy_bootstrap(const AppFolders& folders) {
  auto legacy = legacy_bootstrap_dir();
  if (!legacy) return;
  copy_legacy_bootstrap(*legacy, folders.config);
}

fs::path prepare_data_dir(const AppFolders& folders) {
  try {
    migrate_legacy_bootstrap(folders);
  } catch (const std::exception& e) {
    log_line("[migrate]", std::string("bootstrap migration failed (non-fatal): ") + e.what());
  }
  fs::path data = resolve_data_dir(folders);
  try {
    platform::create_private_dir(data);
  } catch (const std::exception&) {
    // Not checked here: the store and the other owners report their own errors.
  }
  return data;
}

}  // namespace tw::bootstrap
