#include "features/default_workspace/default_workspace.h"
#include "support/capture_stderr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/core/core.h"
#include "platform/process.h"
#include "store/settings.h"

namespace tw::default_workspace {
namespace {

namespace fs = std::filesystem;

std::string git(const fs::path& dir, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.cwd = dir;
  return platform::run_to_completion(std::move(o), std::chrono::seconds(30)).out;
}

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = tw_temp_template("tw-seed-XXXXXX");
    root_ = mkdtemp(tmpl.data());
    data_ = root_ / "data";
    store::StoreOptions o;
    o.sealer.seal = [](std::string_view s) { return "sealed:" + std::string(s); };
    o.sealer.open = [](std::string_view s) -> std::optional<std::string> {
      if (!s.starts_with("sealed:")) return std::nullopt;
      return std::string(s.substr(7));
    };
    store_.emplace(store::StoreHandle::open(data_ / "tarnwheel.db", o));
  }
  void TearDown() override { fs::remove_all(root_); }
  // The window's kept language, as the page stores it.
  void window_language(const char* locale) {
    store::set_setting(*store_->lock(), "window_prefs", std::string(R"({"theme":"dark","locale":")") + locale + "\"}");
  }

  fs::path root_, data_;
  std::optional<store::StoreHandle> store_;
};

TEST_F(SeedTest, FirstStartSeedsFilesAndOneCommitThenNeverAgain) {
  window_language("zh");
  ::tw::testing::capture_stderr();
  seed_workspaces_on_startup(*store_->lock(), data_);
  std::string log = ::tw::testing::captured_stderr();
  const fs::path ex = data_ / "ExampleWorkspace";
  EXPECT_NE(log.find("[seed] ExampleWorkspace seeded at " + ex.string()), std::string::npos) << log;
  for (auto name : {"README.md", ".gitignore", "examples/hello.py", "notes/笔记.md"}) {
    EXPECT_TRUE(fs::is_regular_file(ex / name)) << name;
  }
  std::ifstream readme(ex / "README.md");
  std::string first;
  std::getline(readme, first);
  EXPECT_EQ(first, "# 欢迎使用 TarnWheel 👋");
  EXPECT_EQ(git(ex, {"log", "--format=%an|%s"}), "TarnWheel|chore: 初始化示例工作区\n");
  EXPECT_EQ(git(ex, {"status", "--porcelain"}), "");
  EXPECT_TRUE(store::get_example_workspace_seeded(*store_->lock()));

  // A second start leaves everything as it is, even after the user changed the files.
  fs::remove(ex / "README.md");
  seed_workspaces_on_startup(*store_->lock(), data_);
  EXPECT_FALSE(fs::exists(ex / "README.md"));
}

// Whether the example at `ex` is whole: its last file and the branch its one commit made.
// git writes the branch's ref only with the commit, after the files and the index.
bool example_whole(const fs::path& ex) {
  std::ifstream head(ex / ".git" / "HEAD");
  std::string ref;
  std::getline(head, ref);
  if (!ref.starts_with("ref: ")) return false;
  std::error_code ec;
  return fs::is_regular_file(ex / "notes/笔记.md", ec) && fs::is_regular_file(ex / ".git" / ref.substr(5), ec);
}

TEST_F(SeedTest, SeedingAfterSetUpShowsTheExampleWholeOrNotAtAll) {
  const fs::path ex = data_ / "ExampleWorkspace";
  const fs::path partial = data_ / ".ExampleWorkspace.partial";
  // What a start that ended half-way left is not taken for the example.
  fs::create_directories(partial / "examples");
  std::ofstream(partial / "stray.txt") << "x";

  std::atomic<bool> stop{false};
  std::atomic<int> absent{0}, whole{0}, half{0};
  std::thread watcher([&] {
    while (!stop) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(ex, ec))) {
        ++absent;
      } else if (example_whole(ex)) {
        ++whole;
      } else {
        ++half;
      }
    }
  });
  ::tw::testing::capture_stderr();
  {
    window_language("zh");
    ExampleSeeding seeding;
    seeding.start(std::make_shared<store::StoreHandle>(*store_), data_);
    seeding.wait();
    EXPECT_TRUE(example_whole(ex));
  }
  stop = true;
  watcher.join();
  std::string log = ::tw::testing::captured_stderr();
  EXPECT_EQ(half, 0) << "seen absent " << absent << ", whole " << whole;
  EXPECT_GT(absent, 0);
  EXPECT_NE(log.find("[seed] ExampleWorkspace seeded at " + ex.string()), std::string::npos) << log;
  EXPECT_TRUE(store::get_example_workspace_seeded(*store_->lock()));
  EXPECT_EQ(git(ex, {"log", "--format=%an|%s"}), "TarnWheel|chore: 初始化示例工作区\n");
  // The rename kept the index valid: nothing shows as changed or untracked.
  EXPECT_EQ(git(ex, {"status", "--porcelain", "--untracked-files=all"}), "");
  EXPECT_EQ(git(ex, {"ls-files"}), ".gitignore\nREADME.md\nexamples/hello.py\n\"notes/\\347\\254\\224\\350\\256\\260.md\"\n");
  EXPECT_FALSE(fs::exists(partial));

  // Seeded once: a later start starts nothing, and waiting returns at once.
  fs::remove(ex / "README.md");
  ExampleSeeding again;
  again.start(std::make_shared<store::StoreHandle>(*store_), data_);
  again.wait();
  EXPECT_FALSE(fs::exists(ex / "README.md"));
}

// The example is written in the window's language: the kept one, else the system's, which a
// first start's page takes too.
TEST_F(SeedTest, ExampleIsWrittenInTheWindowsLanguage) {
  struct Case {
    const char* name;
    const char* kept;  // the window's kept locale, or none
    const char* lang;  // LANG of the process
    const char* readme_first;
    const char* notes;
  };
  const Case cases[] = {
      {"kept English beats a Chinese system", "en", "zh_CN.UTF-8", "# Welcome to TarnWheel 👋", "notes/notes.md"},
      {"kept Chinese beats an English system", "zh", "en_US.UTF-8", "# 欢迎使用 TarnWheel 👋", "notes/笔记.md"},
      {"no window yet, Chinese system", nullptr, "zh_TW.UTF-8", "# 欢迎使用 TarnWheel 👋", "notes/笔记.md"},
      {"no window yet, C locale", nullptr, "C.UTF-8", "# Welcome to TarnWheel 👋", "notes/notes.md"},
      {"unreadable kept value falls back to the system", "{", "en_GB.UTF-8", "# Welcome to TarnWheel 👋", "notes/notes.md"},
  };
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ::setenv("LANG", c.lang, 1);
    if (c.kept && std::string_view(c.kept) == "{") store::set_setting(*store_->lock(), "window_prefs", "{");
    else if (c.kept) window_language(c.kept);
    ::tw::testing::capture_stderr();
    seed_workspaces_on_startup(*store_->lock(), data_);
    ::tw::testing::captured_stderr();
    const fs::path ex = data_ / "ExampleWorkspace";
    std::ifstream readme(ex / "README.md");
    std::string first;
    std::getline(readme, first);
    EXPECT_EQ(first, c.readme_first);
    EXPECT_TRUE(fs::is_regular_file(ex / c.notes));
    EXPECT_EQ(git(ex, {"status", "--porcelain", "--untracked-files=all"}), "");
  }
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
}

TEST_F(SeedTest, InstallationWithWorkspacesOrAnExistingFolderIsOnlyMarked) {
  struct Case {
    const char* name;
    bool has_workspace;
    bool folder_exists;
  };
  const Case cases[] = {{"has a workspace", true, false}, {"folder exists", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.has_workspace) store::upsert_workspace(*store_->lock(), "w", "/tmp/w", false);
    if (c.folder_exists) fs::create_directories(data_ / "ExampleWorkspace");
    seed_workspaces_on_startup(*store_->lock(), data_);
    EXPECT_FALSE(fs::exists(data_ / "ExampleWorkspace" / "README.md"));
    EXPECT_TRUE(store::get_example_workspace_seeded(*store_->lock()));
  }
}

TEST_F(SeedTest, DefaultWorkspaceIsOneRowAndFolderErrorsAreReported) {
  auto first = default_workspace_dir(data_, *store_->lock());
  auto second = default_workspace_dir(data_, *store_->lock());
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(first.name, "default");
  EXPECT_EQ(first.path, (data_ / "workspaces" / "default").string());
  EXPECT_EQ(store::list_workspaces(*store_->lock()).size(), 1u);

  fs::remove_all(data_ / "workspaces");
  std::ofstream(data_ / "workspaces") << "not a folder";
  try {
    default_workspace_dir(data_, *store_->lock());
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("io error: create default workspace dir: ")) << e.what();
  }
}

TEST_F(SeedTest, FailedSeedingIsRetriedNextStart) {
  // The data directory is a file: seeding fails and the flag stays unset.
  fs::path blocked = root_ / "blocked";
  std::ofstream(blocked) << "x";
  ::tw::testing::capture_stderr();
  seed_workspaces_on_startup(*store_->lock(), blocked);
  std::string log = ::tw::testing::captured_stderr();
  EXPECT_NE(log.find("[seed] seed_example_workspace failed (will retry next launch): io error: create examples dir"),
            std::string::npos)
      << log;
  EXPECT_FALSE(store::get_example_workspace_seeded(*store_->lock()));
}

}  // namespace
}  // namespace tw::default_workspace
