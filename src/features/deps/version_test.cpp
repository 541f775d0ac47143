#include <gtest/gtest.h>

#include <chrono>

#include "features/deps/deps.h"
#include "support/testkit.h"

namespace tw::deps {
namespace {

TEST(ExtractVersion, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"tool 2.1.0", "2.1.0"},
      {"v1.2.3,", "1.2.3"},
      {"(1.0.30)", "1.0.30"},
      {"1.2.3)\n", "1.2.3"},
      {"0.9.7-beta.2", "0.9.7-beta.2"},
      {"1.2.3+build", "1.2.3+build"},
      {"2.0.", "2.0."},
      {"10", std::nullopt},
      {"version 10 build 1.5", "1.5"},
      {"x86_64 1.2", "1.2"},
      {"7-zip 23.01", "23.01"},
      {"warning: config 1.0 deprecated\nmytool 3.4.5", "1.0"},
      {"abc1.2def", "1.2def"},
      {"1.2.3\u3002", "1.2.3"},                 // ideographic full stop is trailing noise
      {"\uFF11.\uFF12", std::nullopt},          // full-width digits do not count
      {"tool\u00A02.1.0", "2.1.0"},             // a no-break space separates tokens
      {"tool\u30002.1.0", "2.1.0"},             // so does the ideographic space
      {"1.2\xEF\xBF\xBD", "1.2"},               // U+FFFD from a lossy decode
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"2.1.351 (Claude Code)\n", "2.1.351"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(extract_version(text), want);
  }
}

TEST(ParseGitVersion, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"git version 2.45.1.windows.1\n", "2.45.1.windows.1"},
      {"  \n git version 2.39.5 \n\n", "2.39.5"},
      {"Git version 2.39.5", std::nullopt},
      {"git  version 2.39.5", std::nullopt},
      {"git version ", std::nullopt},
      {"git version 2.1 (custom build)", "2.1"},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_git_version(text), want);
  }
}

// Fake tools, each a small shell script doing one thing wrong (or right).
struct Tools : ::testing::Test {
  fs::path tool(const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    testkit::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  testkit::TempDir dir{"tw-deps-tools"};
};

TEST_F(Tools, ProbeAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"prints and exits 0", "echo \"mytool 1.4.2\"", "mytool 1.4.2\n"},
      {"version then exit 1", "echo 1.2.3; exit 1", std::nullopt},
      {"no output", "exit 0", ""},
      {"stderr only", "echo 9.9.9 >&2", "9.9.9\n"},
      {"stdout wins over stderr", "echo warn 1.0 >&2; echo tool 2.0", "tool 2.0\n"},
      {"blank stdout, stderr read", "echo; echo 0.73.1 >&2", "0.73.1\n"},
      {"bad UTF-8 becomes U+FFFD", "printf 'v1.2\\377\\n'", "v1.2\xEF\xBF\xBD\n"},
      {"gets exactly --version", "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && echo ok 1.0", "ok 1.0\n"},
      {"standard input is empty", "read x && echo got || echo none 2.0", "none 2.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_version_probe(tool("t", c.body)), c.out);
  }
  EXPECT_EQ(run_version_probe(dir / "missing"), std::nullopt);
  EXPECT_EQ(run_version_probe(tool("env", "echo \"$PI_OFFLINE $EXTRA\""), {{"PI_OFFLINE", "1"}, {"EXTRA", "x"}}), "1 x\n");
}

TEST_F(Tools, AProbeThatNeverExitsIsCutOffWithItsGroup) {
  fs::path pid_file = dir / "child.pid";
  // The tool leaves a grandchild behind in its group, then hangs.
  fs::path t = tool("hang", "sleep 300 & echo $! > '" + pid_file.string() + "'\necho 1.0\nsleep 300");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_version_probe(t, {}, std::chrono::milliseconds(500)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  pid_t grandchild = static_cast<pid_t>(std::stol(testkit::read_file(pid_file)));
  EXPECT_TRUE(testkit::gone_within(grandchild));
}

}  // namespace
}  // namespace tw::deps
