#include <gtest/gtest.h>

#include <fstream>

#include "drivers/launch/cli_path.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "support/capture_stderr.h"

namespace tw::cli_path {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using platform::testing::write_file;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MergePathLists, KeepsFirstFormAndAppendsMissing) {
  struct Case {
    const char* name;
    std::vector<std::string> first, second, want;
  };
  const Case cases[] = {
      {"trailing slash is the same folder", {"/usr/bin"}, {"/usr/bin/"}, {"/usr/bin"}},
      {"letter case differs: other folder", {"/opt/Tools"}, {"/opt/tools"},
       {"/opt/Tools", "/opt/tools"}},
      {"repeats collapse, first form kept", {"/a", "/b", "/a/"}, {"/b//", "/c", "/c/"},
       {"/a", "/b", "/c"}},
      {"blank entries dropped", {"/a", "  "}, {"", "/b"}, {"/a", "/b"}},
      {"root stays root", {"/"}, {"//"}, {"/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_path_lists(c.first, c.second), c.want);
  }
  EXPECT_EQ(split_path("/a::  :/b c"), (std::vector<std::string>{"/a", "/b c"}));
}

// Fake login shells: each receives "-l -c <script>" as the real one would.
struct FakeShell {
  TempDir tmp;
  fs::path make(const std::string& body) {
    const fs::path p = tmp.path() / "fake-shell";
    write_file(p, "#!/bin/sh\n" + body, fs::perms::owner_all);
    return p;
  }
};

TEST(RefreshPath, TakesTheLoginShellsEntriesPastItsNoise) {
  FakeShell f;
  // Start-up files that print, read standard input, and write to stderr.
  const auto shell = f.make(
      "echo 'Welcome! PATH=/bogus'\n"
      "read answer\n"
      "echo warn >&2\n"
      "PATH=/usr/bin:/login/one:/bin/:/login/two\n"
      "export PATH\n"
      "/bin/sh -c \"$3\"\n"
      "echo trailing noise\n");
  ScopedEnv path("PATH", "/usr/bin:/bin:/usr/bin");
  ::tw::testing::capture_stderr();
  refresh_path_from_login_shell(shell.string(), std::chrono::seconds(20));
  EXPECT_EQ(::tw::testing::captured_stderr(),
            "[cli_path] repaired PATH: +2 dir(s) from persistent environment\n");
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin:/login/one:/login/two");

  // Nothing missing any more: nothing changes, nothing printed.
  ::tw::testing::capture_stderr();
  refresh_path_from_login_shell(shell.string(), std::chrono::seconds(20));
  EXPECT_EQ(::tw::testing::captured_stderr(), "");
}

TEST(RefreshPath, KeepsTheCurrentPathWhenTheShellHangsOrFails) {
  struct Case {
    const char* name;
    std::string body;
    std::string log_part;
  };
  const Case cases[] = {
      {"sleeps forever", "sleep 600 & exec sleep 600\n", "did not answer within 300 ms"},
      {"fails", "echo broken >&2; exit 7\n", "ended with exit code 7 without printing PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell f;
    const auto shell = f.make(c.body);
    ScopedEnv path("PATH", "/usr/bin:/bin");
    ::tw::testing::capture_stderr();
    refresh_path_from_login_shell(shell.string(), std::chrono::milliseconds(300));
    const std::string err = ::tw::testing::captured_stderr();
    EXPECT_EQ(err.rfind("[cli_path] login shell PATH unavailable: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.log_part), std::string::npos) << err;
    EXPECT_NE(err.find("keeping the current PATH"), std::string::npos) << err;
    EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin");
  }
}

TEST(RefreshPath, WorksWithARealLoginShell) {
  ScopedEnv path("PATH", "/tw-test-only");
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  auto got = read_login_shell_path("/bin/bash", std::chrono::seconds(20));
  ASSERT_TRUE(got);
  // Debian's /etc/profile sets a PATH of system folders for a login shell.
  EXPECT_NE(got->find("/usr/bin"), std::string::npos) << *got;
}

TEST(EnsurePathEntry, AppendsExistingFoldersOnly) {
  TempDir tmp;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ensure_git_on_path(tmp.path() / "deps");
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin");

  const fs::path cmd = tmp.path() / "deps" / "git" / "cmd";
  write_file(cmd / "git", "#!/bin/sh\n", fs::perms::owner_all);
  ensure_git_on_path(tmp.path() / "deps");
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin:" + cmd.string());
  ensure_process_path_entry(cmd.string() + "/");
  ensure_process_path_entry(tmp.path() / "missing");
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin:" + cmd.string());
}

TEST(PersistUserPath, WritesAQuotedIdempotentLineThatShellsHonour) {
  struct Case {
    const char* shell;
    const char* profile;    // relative to home
    const char* existing;   // prior content, or nullptr
  };
  const Case cases[] = {
      {"/bin/sh", ".profile", nullptr},
      {"/bin/bash", ".profile", "umask 022"},  // no final newline: a fresh line is started
      {"/bin/bash", ".bash_profile", "# mine\n"},  // bash then ignores ~/.profile
      {"/usr/bin/zsh", ".zshenv", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shell) + " " + c.profile);
    TempDir tmp;
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home);
    ScopedEnv h("HOME", home.string()), s("SHELL", c.shell), z("ZDOTDIR", std::nullopt);
    if (c.existing) write_file(home / c.profile, c.existing);
    const fs::path inside = home / "it's here" / "bin";
    const fs::path outside = tmp.path() / "tools $x" / "bin";

    ::tw::testing::capture_stderr();
    persist_user_path_entry(inside);
    persist_user_path_entry(outside);
    persist_user_path_entry(inside);  // already there
    EXPECT_EQ(::tw::testing::captured_stderr(),
              "[cli_path] persisted PATH: " + inside.string() +
                  "\n[cli_path] persisted PATH: " + outside.string() + "\n");

    const std::string text = read_all(home / c.profile);
    if (c.existing) {
      EXPECT_EQ(text.rfind(std::string(c.existing), 0), 0u);
    }
    EXPECT_NE(text.find("\"$HOME\"'/it'\\''s here/bin'"), std::string::npos) << text;

    // Sourcing it twice appends each folder once, at the end.
    platform::SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", ". \"$1\"; . \"$1\"; printf '%s' \"$PATH\"", "sh", (home / c.profile).string()};
    o.env = platform::Environment();
    o.env.set("HOME", home.string());
    o.env.set("PATH", "/usr/bin:/bin");
    auto r = platform::run_to_completion(o, std::chrono::seconds(20));
    EXPECT_EQ(r.out, "/usr/bin:/bin:" + inside.string() + ":" + outside.string());
  }
}

TEST(PersistUserPath, FishGetsItsOwnSyntax) {
  TempDir tmp;
  EXPECT_EQ(path_entry_line("/opt/a'b\\c", "/home/u", "/usr/bin/fish"),
            "contains -- '/opt/a\\'b\\\\c' $PATH; or set -gx PATH $PATH '/opt/a\\'b\\\\c'");
  EXPECT_EQ(path_entry_line("/home/u/.bun/bin/", "/home/u", "fish"),
            "contains -- \"$HOME\"'/.bun/bin' $PATH; or set -gx PATH $PATH \"$HOME\"'/.bun/bin'");
  ScopedEnv x("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  EXPECT_EQ(shell_profile_for("/home/u", "/usr/bin/fish"),
            tmp.path() / "cfg" / "fish" / "conf.d" / "tarnwheel-path.fish");
}

}  // namespace
}  // namespace tw::cli_path
