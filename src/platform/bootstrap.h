// Where TarnWheel keeps its data: the data and attachments directories, and the small
// bootstrap file in the configuration folder that records where the user moved them.
// Every resolution reads the file anew; nothing is cached.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tw::bootstrap {

inline constexpr const char* kBootstrapFileName = "tarnwheel-bootstrap.json";
// An earlier version used another identifier and file name; its file is copied once.
inline constexpr const char* kLegacyIdentifier = "com.tarnwhel.desktop";
inline constexpr const char* kLegacyBootstrapFileName = "tarnwhel-bootstrap.json";

// The bootstrap file's content. An absent value, JSON null and the empty text all count as
// unset; a text of blanks is a path like any other.
struct BootstrapConfig {
  std::optional<std::string> data_dir_override;        // "dataDirOverride"
  std::optional<std::string> attachment_dir_override;  // "attachmentDirOverride"
  bool operator==(const BootstrapConfig&) const = default;
};

// The folders the desktop conventions give the application: the default data directory
// and the configuration folder that holds the bootstrap file.
struct AppFolders {
  std::filesystem::path data;
  std::filesystem::path config;
  // From the base-directory variables. Throws std::runtime_error whose text begins
  // "app data dir" or "app config dir" when a folder cannot be determined (no HOME and
  // no XDG variable); the caller stops the program with it.
  static AppFolders from_environment();
};

// The effective data directory: a set dataDirOverride, else the application data folder.
std::filesystem::path resolve_data_dir(const AppFolders& folders = AppFolders::from_environment());
// attachmentDirOverride when set; else "attachments" in the overriding data directory when
// that is set; else "attachments" in `default_data_dir`.
std::filesystem::path attachment_dir_for(const std::filesystem::path& default_data_dir,
                                         const BootstrapConfig& config);
std::filesystem::path resolve_attachment_dir(
    const AppFolders& folders = AppFolders::from_environment());

BootstrapConfig load_bootstrap_config(const AppFolders& folders = AppFolders::from_environment());
// Throws AppError::io.
void save_bootstrap_config(const BootstrapConfig& config,
                           const AppFolders& folders = AppFolders::from_environment());

// Never fails: a missing file gives the defaults silently; an unreadable or unparsable one
// gives the defaults with one "[bootstrap]" line and is left as it is.
BootstrapConfig read_bootstrap_file(const std::filesystem::path& config_dir);
// Writes through a ".tmp" sibling renamed over the file. Throws AppError::io.
void write_bootstrap_file(const std::filesystem::path& config_dir, const BootstrapConfig& config);

// The exact written form (two-space indentation, both keys, no final newline). Throws
// AppError::io for a value that is not valid UTF-8.
std::string serialize_bootstrap(const BootstrapConfig& config);
// The lenient reading: keys in any order, unknown keys ignored, or an array of at most two
// values. Throws BootstrapParseError for a repeated key, text that is not JSON, or a value
// of the wrong type; the message names the line and column.
struct BootstrapParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
BootstrapConfig parse_bootstrap(std::string_view text);

// The legacy installation's folder: the configuration home joined with the old
// identifier; nothing when the configuration home is unknown.
std::optional<std::filesystem::path> legacy_bootstrap_dir();
// Copies the legacy file into `config_dir` unless a current bootstrap file exists there.
// Throws AppError::io.
void copy_legacy_bootstrap(const std::filesystem::path& legacy_dir,
                           const std::filesystem::path& config_dir);
// Runs copy_legacy_bootstrap for this installation. Throws on failure (printable text).
void migrate_legacy_bootstrap(const AppFolders& folders = AppFolders::from_environment());

// The set-up step's use of this module: the legacy copy (a failure is printed and
// skipped), then the data directory resolved and created with mode 0700 (a failure is
// ignored: the owners of its entries report their own errors). Returns the directory.
std::filesystem::path prepare_data_dir(const AppFolders& folders = AppFolders::from_environment());

}  // namespace tw::bootstrap
