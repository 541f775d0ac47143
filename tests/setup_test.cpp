// Start-up as a user meets it: a first start seeds the example workspace; a start in a
// hostile environment (no git, unusable configuration folder) still serves commands.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "store/connection.h"
#include "store/workspaces.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string git_log(const fs::path& repo) {
  std::string out;
  FILE* p = popen(("git -C '" + repo.string() + "' log --format=%s 2>/dev/null").c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

TEST(Setup, FirstStartSeedsExampleAndSecondStartChangesNothing) {
  TempDir root;
  const fs::path data = root.path() / "data" / "com.tarnwheel.desktop";
  {
    Program program(root.path());
    WsClient ws(program.port(), {program.token(), "", "", ""});
    auto path = ws.call("get_example_workspace_path", Json::object());
    EXPECT_EQ(path["ok"], (data / "ExampleWorkspace").string());
    EXPECT_EQ(git_log(data / "ExampleWorkspace"), "chore: 初始化示例工作区\n");
    auto def = ws.call("ensure_default_workspace", Json::object());
    EXPECT_EQ(def["ok"]["name"], "default");
    EXPECT_EQ(ws.call("keepalive_get_enabled", Json::object())["ok"], true);
    EXPECT_EQ(ws.call("keepalive_set_enabled", {{"enabled", false}})["ok"], nullptr);
    EXPECT_NE(program.stderr_text().find("[seed] ExampleWorkspace seeded at"), std::string::npos);
    // The Pi bridge is in place before any Pi task runs.
    EXPECT_GT(fs::file_size(data / "managed" / "pi" / "tarnwheel-pi-bridge.ts"), 0u);
  }
  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / "tarnwheel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(data / "ExampleWorkspace" / "README.md");
  Program again(root.path());
  WsClient ws(again.port(), {again.token(), "", "", ""});
  EXPECT_EQ(ws.call("keepalive_get_enabled", Json::object())["ok"], false);
  EXPECT_FALSE(fs::exists(data / "ExampleWorkspace" / "README.md"));
  EXPECT_EQ(again.stderr_text().find("[seed]"), std::string::npos) << again.stderr_text();
}

std::string real_git() {
  std::string_view path = std::getenv("PATH");
  while (!path.empty()) {
    auto colon = path.find(':');
    fs::path candidate = fs::path(std::string(path.substr(0, colon))) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
  }
  return "git";
}

// The example's repository is made after the URL is printed; an exit asked for at once
// still lets it finish, so the example is never left without its commit.
TEST(Setup, ExitRightAfterTheUrlLeavesTheExampleWhole) {
  TempDir root;
  const fs::path data = root.path() / "data" / "com.tarnwheel.desktop";
  // A git that takes its time, so that the exit comes while the seeding still runs.
  const fs::path bin = root.path() / "slow-bin";
  fs::create_directories(bin);
  {
    std::ofstream wrapper(bin / "git");
    wrapper << "#!/bin/sh\nsleep 0.3\nexec " << real_git() << " \"$@\"\n";
  }
  fs::permissions(bin / "git", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  {
    // No login shell, whose PATH would put the real git first.
    Program program(root.path(), {}, {{"PATH", path}, {"SHELL", "/nonexistent/sh"}});
    EXPECT_EQ(program.terminate(), 0);
    EXPECT_EQ(program.stderr_text().find("git init for ExampleWorkspace failed"), std::string::npos)
        << program.stderr_text();
  }
  EXPECT_EQ(git_log(data / "ExampleWorkspace"), "chore: 初始化示例工作区\n");
  EXPECT_FALSE(fs::exists(data / ".ExampleWorkspace.partial"));
  // Marked as seeded: the next start writes nothing.
  fs::remove(data / "ExampleWorkspace" / "README.md");
  Program again(root.path());
  WsClient ws(again.port(), {again.token(), "", "", ""});
  EXPECT_EQ(ws.call("get_example_workspace_path", Json::object())["ok"], (data / "ExampleWorkspace").string());
  EXPECT_FALSE(fs::exists(data / "ExampleWorkspace" / "README.md"));
}

TEST(Setup, FailingStepsDoNotStopTheStart) {
  TempDir root;
  // A configuration "folder" that is a file: no bootstrap file, no key file. No git.
  std::ofstream(root.path() / "config-file") << "x";
  Program program(root.path(), {},
                  {{"XDG_CONFIG_HOME", (root.path() / "config-file").string()}, {"PATH", "/nonexistent"}, {"SHELL", "/nonexistent/sh"}});
  WsClient ws(program.port(), {program.token(), "", "", ""});
  EXPECT_EQ(ws.call("voice_available", Json::object())["ok"], false);
  EXPECT_EQ(ws.call("ensure_default_workspace", Json::object())["ok"]["name"], "default");
  // The seeding ends after the URL; asking for the example's path waits for it.
  EXPECT_EQ(ws.call("get_example_workspace_path", Json::object())["ok"],
            (root.path() / "data" / "com.tarnwheel.desktop" / "ExampleWorkspace").string());
  const std::string log = program.stderr_text();
  EXPECT_NE(log.find("[seed] git init for ExampleWorkspace failed (non-fatal)"), std::string::npos) << log;
  EXPECT_NE(log.find("[secrets]"), std::string::npos) << log;
}

// An earlier installation's database in the data home is copied in at the first start,
// the first source in order winning, with a marker naming the source.
TEST(Setup, LegacyDatabaseInTheDataHomeIsCopiedIn) {
  struct Legacy {
    const char* folder;
    const char* file;
    const char* marker;
  };
  const Legacy desktop{"com.tarnwhel.desktop", "tarnwhel.db", ".migrated-from-tarnwhel-desktop"};
  const Legacy app{"com.tarnwhel.app", "tarnwhel.db", ".migrated-from-tarnwhel-app"};
  const Legacy brimvale{"com.brimvale.ade", "brimvale-ade.db", ".migrated-from-brimvale-ade"};
  struct Case {
    const char* name;
    std::vector<Legacy> planted;
    Legacy copied;
  };
  const Case cases[] = {
      {"desktop", {desktop}, desktop},
      {"app", {app}, app},
      {"brimvale", {brimvale}, brimvale},
      {"desktop and brimvale: the first in order", {brimvale, desktop}, desktop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path data_home = root.path() / "data";
    for (const auto& l : c.planted) {
      fs::create_directories(data_home / l.folder);
      fs::create_directories(root.path() / l.folder);
      auto db = store::StoreHandle::open(data_home / l.folder / l.file, {testkit::plain_sealer(), {}});
      auto conn = db.lock();
      store::upsert_workspace(*conn, std::string("from ") + l.folder, (root.path() / l.folder).string(), false);
    }
    Program program(root.path());
    WsClient ws(program.port(), {program.token(), "", "", ""});
    std::vector<std::string> names;
    const Json listed = ws.call("list_workspaces", Json::object());
    for (const auto& w : listed.value("ok", Json::array())) names.push_back(w["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), std::string("from ") + c.copied.folder), names.end())
        << listed.dump() << program.stderr_text();
    const fs::path data = data_home / "com.tarnwheel.desktop";
    std::ifstream marker(data / c.copied.marker);
    std::string text((std::istreambuf_iterator<char>(marker)), {});
    EXPECT_EQ(text, "ok");
    EXPECT_NE(program.stderr_text().find("[migrate] copied legacy DB: " + (data_home / c.copied.folder / c.copied.file).string()),
              std::string::npos)
        << program.stderr_text();
    for (const auto& l : c.planted) EXPECT_TRUE(fs::exists(data_home / l.folder / l.file));
  }
}

// No HOME, no XDG variable and no password entry: there is no data directory, and the
// program stops with the reason instead of working in whatever folder it was started in.
TEST(Setup, UnresolvableDataDirectoryStopsTheStart) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv for a user without a password entry";
  TempDir root;
  const fs::path cwd = root.path() / "cwd";
  fs::create_directories(cwd);
  fs::permissions(cwd, fs::perms::all);
  // The other user runs a copy, named from the working folder: the build folder, and the
  // temporary folder too, may sit in a home only its owner can enter.
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(TW_PROGRAM, bin / "tarnwheel");
  const auto others_enter = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(root.path(), others_enter);
  fs::permissions(bin, others_enter);
  fs::permissions(bin / "tarnwheel", others_enter | fs::perms::group_read | fs::perms::others_read);
  const fs::path err = root.path() / "stderr.txt";
  const std::string command =
      "cd '" + cwd.string() +
      "' && exec timeout 20 setpriv --reuid=54321 --regid=54321 --clear-groups env -i "
      "PATH=/usr/bin:/bin ../bin/tarnwheel --headless >/dev/null 2>'" +
      err.string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(WEXITSTATUS(status), 124) << "still running after 20 s";
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind("app data dir", 0), 0u) << text;
  EXPECT_TRUE(fs::is_empty(cwd)) << "files were made in the working folder";
}

// Commands whose bodies this build carries answer instead of being "not available".
TEST(Setup, BridgeClipboardVoiceAndManagedHookCommandsAnswer) {
  TempDir root;
  Program program(root.path());
  WsClient ws(program.port(), {program.token(), "", "", ""});
  EXPECT_EQ(ws.call("bridge_status", Json::object()), (Json{{"id", 1}, {"ok", "offline"}}));
  EXPECT_EQ(ws.call("clipboard_has_files", Json::object())["ok"], false);
  Json models = ws.call("voice_list_models", Json::object());
  ASSERT_TRUE(models.contains("ok")) << models.dump();
  ASSERT_EQ(models["ok"].size(), 7u);
  EXPECT_EQ(models["ok"][0]["id"], "silero-vad");
  EXPECT_EQ(models["ok"][0]["installed"], false);
  Json hooks = ws.call("get_managed_disable_all_hooks", Json::object());
  EXPECT_TRUE(hooks.contains("ok") && hooks["ok"].is_boolean()) << hooks.dump();
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A store the start cannot use ends it with a message that names the file (or folder) and
// why, and leaves it exactly as it was: a text file, a database cut short, one with a
// damaged page, and a data folder its owner narrowed.
TEST(Setup, UnopenableStoreEndsTheStart) {
  // A database of the program's own, with rows in its task table, for the damaged ones.
  TempDir seed;
  {
    Program first(seed.path());
    WsClient ws(first.port(), window_options(first));
    Json w = ws.call("open_workspace", {{"path", seed.path().string()}})["ok"];
    for (int i = 0; i < 40; ++i) {
      ws.call("create_task", {{"workspaceId", w["id"]}, {"title", "t"}, {"model", "sonnet"}, {"effort", "high"},
                              {"permissionMode", "default"}, {"cliKind", "claude"}});
    }
  }
  const fs::path seed_db = seed.path() / "data" / "com.tarnwheel.desktop" / "tarnwheel.db";
  const std::string healthy = bytes_of(seed_db);
  ASSERT_GT(healthy.size(), 16u * 4096);
  int64_t tasks_root = 0;
  {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2(seed_db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(c, "SELECT rootpage FROM sqlite_master WHERE name = 'tasks'", -1, &q, nullptr);
    if (sqlite3_step(q) == SQLITE_ROW) tasks_root = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    sqlite3_close(c);
  }
  ASSERT_GT(tasks_root, 1);
  std::string damaged = healthy;
  damaged[static_cast<size_t>(tasks_root - 1) * 4096] = '\x7f';  // no b-tree page has this type

  struct Case {
    const char* name;
    std::string bytes;       // the database file
    unsigned folder_mode;    // of the data folder
    const char* names;       // "file" or "folder"
    const char* says;
  };
  const Case cases[] = {
      {"text", "this is not a database, it is text", 0700, "file", "is damaged or not a database"},
      {"cut short", healthy.substr(0, 4 * 4096), 0700, "file", "damaged"},
      {"damaged page", damaged, 0700, "file", "damaged"},
      {"folder narrowed", healthy, 0000, "folder", "its mode 0000 denies its owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path data = root.path() / "data" / "com.tarnwheel.desktop";
    fs::create_directories(data);
    std::ofstream(data / "tarnwheel.db", std::ios::binary) << c.bytes;
    ::chmod(data.c_str(), c.folder_mode);
    std::string err;
    int status = run_program(root.path(), {"--headless"}, std::chrono::seconds(20), &err);
    struct stat folder {};
    ::stat(data.c_str(), &folder);
    ::chmod(data.c_str(), 0700);
    EXPECT_EQ(folder.st_mode & 07777, c.folder_mode) << "the data folder's mode was changed";
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 101) << err;
    const std::string named = std::string(c.names) == "file" ? (data / "tarnwheel.db").string() : data.string();
    EXPECT_NE(err.find("open store: "), std::string::npos) << err;
    EXPECT_NE(err.find(named), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    if (std::string(c.names) == "file") {
      EXPECT_NE(err.find(".recover"), std::string::npos) << err;
    }
    EXPECT_TRUE(bytes_of(data / "tarnwheel.db") == c.bytes) << "the refused file was changed";
  }
}

}  // namespace
}  // namespace tw::testing
