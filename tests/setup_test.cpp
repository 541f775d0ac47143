// Start-up as a user meets it: a first start seeds the example workspace; a start in a
// hostile environment (no git, unusable configuration folder) still serves commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "store/store.h"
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
  // The other user runs a copy: the build folder may sit in a home only its owner can enter.
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(TW_PROGRAM, bin / "tarnwheel");
  const auto others_enter = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(root.path(), others_enter);
  fs::permissions(bin, others_enter);
  fs::permissions(bin / "tarnwheel", others_enter | fs::perms::group_read | fs::perms::others_read);
  const fs::path err = root.path() / "stderr.txt";
  const std::string command = "cd '" + cwd.string() +
                              "' && exec timeout 20 setpriv --reuid=54321 --regid=54321 --clear-groups env -i "
                              "PATH=/usr/bin:/bin '" + (bin / "tarnwheel").string() + "' --headless >/dev/null 2>'" +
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

TEST(Setup, UnopenableStoreEndsTheStart) {
  TempDir root;
  auto env_root = root.path();
  fs::create_directories(env_root / "data" / "com.tarnwheel.desktop");
  std::ofstream(env_root / "data" / "com.tarnwheel.desktop" / "tarnwheel.db") << "this is not a database, it is text";
  int status = run_program(env_root, {"--headless"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  std::ifstream in(env_root / "data" / "com.tarnwheel.desktop" / "tarnwheel.db");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "this is not a database, it is text");
}

}  // namespace
}  // namespace tw::testing
