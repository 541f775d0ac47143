// The two folders a new user starts from: the default workspace (data/workspaces/default,
// registered on demand) and the example workspace (data/ExampleWorkspace, seeded once at
// the first start of an installation without workspaces, with one git commit).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dispatch/dispatcher.h"
#include "store/connection.h"
#include "store/workspaces.h"

namespace tw::default_workspace {

// The example repository's one-off author e-mail: a setting of ours, not a real mailbox.
inline constexpr std::string_view kExampleCommitEmail = "example@tarnwheel.invalid";

// Creates data/workspaces/default and registers it (a known path only renews its time).
store::Workspace default_workspace_dir(const std::filesystem::path& data_dir, store::Conn& c);

// The language the example's files are written in.
enum class Lang { zh, en };

// "zh…" (zh_CN.UTF-8, zh-TW) is Chinese, any other locale English, as the window decides.
Lang language_of_locale(std::string_view locale);

// The window's language as its kept preferences say, else the system's (the page of a first
// start takes the system's language).
Lang seeding_language(store::Conn& c);

// Writes the example workspace unless something exists at its path; returns the path. The
// folder appears whole, repository and commit included, or not at all.
std::filesystem::path seed_example_workspace(const std::filesystem::path& data_dir, Lang lang = Lang::zh);

// Writes one file, replacing it; AppError::io "write {path}: {error}".
void write_seed_file(const std::filesystem::path& path, std::string_view text);

// The set-up step's seeding: only for an installation that has never been seeded and has
// no workspace. Failures are printed with "[seed]" and never stop set-up.
void seed_workspaces_on_startup(store::Conn& c, const std::filesystem::path& data_dir);

// The start-up seeding as set-up runs it: what the store says is decided at once, the
// writing and the repository's git commands finish on a thread of their own after set-up
// has returned. Managed state: the command that answers the example's path, and the exit,
// wait for it.
class ExampleSeeding {
 public:
  ExampleSeeding() = default;
  ExampleSeeding(const ExampleSeeding&) = delete;
  ExampleSeeding& operator=(const ExampleSeeding&) = delete;
  ~ExampleSeeding();  // waits for the seeding

  // Steps 1-3 of seed_workspaces_on_startup now, the rest on the seeding's thread; once.
  void start(std::shared_ptr<store::StoreHandle> db, std::filesystem::path data_dir);
  // Returns once no seeding runs (at once when none was started).
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  std::thread thread_;
};

// The example repository's first commit, with a one-off author identity.
void init_example_repo(const std::filesystem::path& folder);

// Registers ensure_default_workspace and get_example_workspace_path. `data_dir` gives the
// effective data directory at the time of each call (it follows a bootstrap override).
void register_commands(dispatch::Dispatcher& d, std::function<std::filesystem::path()> data_dir);

}  // namespace tw::default_workspace
