#include <gtest/gtest.h>

#include <map>

#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"
#include "support/family_rows.h"
#include "support/testkit.h"

namespace tw::deps {
namespace {

using Json = nlohmann::json;

// The families' CLIs, as the program's start registers them.
[[maybe_unused]] const bool kFamilies = (testkit::register_family_dependencies(), true);

fs::path real_claude() { return fs::path(TW_SOURCE_DIR) / "tests" / "peers" / "node_modules" / ".bin" / "claude"; }

// A machine of our own: HOME and PATH point into a temp folder, so the well-known install
// folders are empty unless a test fills them.
struct Detection : ::testing::Test {
  Detection() {
    fs::create_directories(home.path());
    fs::create_directories(bin);
    snap.deps_dir = data / "deps";
    for (const auto& r : dep_catalog_rows()) snap.proxies[r.id] = {};
    for (const char* id : {"claude", "git", "codex", "opencode", "kimi", "qoder", "hermes", "pi"}) {
      snap.install_sources[id] = {};
    }
  }
  fs::path tool(const fs::path& folder, const std::string& name, const std::string& body) {
    fs::path p = folder / name;
    testkit::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  void link_claude(const fs::path& folder) {
    fs::create_directories(folder);
    fs::create_symlink(fs::canonical(real_claude()), folder / "claude");
  }

  testkit::TempDir root{"tw-deps-detect"};
  testkit::TempDir home{"tw-deps-home"};
  fs::path bin = root / "bin";
  fs::path data = root / "data";
  testkit::ScopedEnv home_env{"HOME", home.path().string()};
  testkit::ScopedEnv path_env{"PATH", bin.string()};
  testkit::ScopedEnv npm_env{"NPM_CONFIG_PREFIX", std::nullopt};
  testkit::ScopedEnv npm_lower{"npm_config_prefix", std::nullopt};
  DependencySettingsSnapshot snap;
};

TEST_F(Detection, RealClaudeOnPathAndInAWellKnownFolder) {
  if (!fs::exists(real_claude())) GTEST_SKIP() << "tests/peers has no claude";
  link_claude(bin);
  DependencyStatus on_path = dep_detect_one("claude", snap);
  EXPECT_TRUE(on_path.installed);
  EXPECT_EQ(on_path.resolved_path, (bin / "claude").string());
  EXPECT_EQ(on_path.source, DependencySource::kSystem);
  ASSERT_TRUE(on_path.version);
  EXPECT_EQ(*on_path.version, "2.1.351");

  fs::remove(bin / "claude");
  link_claude(home.path() / ".local" / "bin");
  DependencyStatus known = dep_detect_one("claude", snap);
  EXPECT_TRUE(known.installed);
  EXPECT_EQ(known.resolved_path, (home.path() / ".local" / "bin" / "claude").string());
  EXPECT_EQ(known.version, "2.1.351");
}

TEST_F(Detection, SourceFollowsTheDepsFolderComponentByComponent) {
  struct Case {
    const char* name;
    fs::path folder;
    DependencySource want;
  };
  const Case cases[] = {
      {"inside deps", data / "deps" / "git" / "cmd", DependencySource::kApp},
      {"elsewhere on PATH", root / "usr-bin", DependencySource::kSystem},
      {"a sibling named deps-old", data / "deps-old" / "cmd", DependencySource::kSystem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool(c.folder, "git", "echo 'git version 2.39.5'");
    testkit::ScopedEnv path("PATH", c.folder.string());
    DependencyStatus s = dep_detect_one("git", snap);
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.version, "2.39.5");
    EXPECT_EQ(s.source, c.want);
  }
  // git only counts on PATH.
  testkit::ScopedEnv path("PATH", bin.string());
  tool(home.path() / ".local" / "bin", "git", "echo 'git version 2.39.5'");
  EXPECT_EQ(dep_detect_one("git", snap).source, DependencySource::kNotFound);
}

// pi 0.73.1 answers --version on standard error alone; a tool replaying the recorded
// capture, and the pinned pi itself when tests/peers has it, both show that version.
TEST_F(Detection, PiVersionFromItsStandardError) {
  Json cap = Json::parse(testkit::read_file(fs::path(TW_SOURCE_DIR) / "tests" / "fixtures" / "pi" / "version_capture.json"));
  ASSERT_EQ(cap["stdout"], "");
  testkit::write_file(root / "pi.stderr", cap["stderr"].get<std::string>());
  // This PATH holds no cat: the shell's own read and echo replay the capture.
  tool(bin, "pi", "read -r v < '" + (root / "pi.stderr").string() + "'; echo \"$v\" >&2; exit " +
                      std::to_string(cap["exitCode"].get<int>()));
  EXPECT_EQ(dep_detect_one("pi", snap).version, "0.73.1");

  const fs::path real = fs::path(TW_SOURCE_DIR) / "tests" / "peers" / "node_modules" / ".bin" / "pi";
  if (!fs::exists(real)) GTEST_SKIP() << "tests/peers has no pi";
  fs::remove(bin / "pi");
  fs::create_symlink(fs::canonical(real), bin / "pi");
  // The real pi runs under node, which must be found on this test's narrow PATH.
  auto node = cli_path::find_on_path("node");
  testkit::ScopedEnv path{"PATH", bin.string() + ":" + (node ? node->parent_path().string() : "/usr/bin")};
  DependencyStatus s = dep_detect_one("pi", snap);
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.version, "0.73.1");
}

TEST_F(Detection, FoundButUnhelpfulTools) {
  tool(bin, "codex", "echo 'codex 1.2.3'; exit 1");
  tool(bin, "opencode", "echo 1.0.0 >&2; echo opencode");
  tool(bin, "kimi", "printf 'kimi \\377\\376\\n'");
  tool(bin, "pi", "[ \"$PI_OFFLINE$PI_SKIP_VERSION_CHECK\" = 11 ] && echo 0.73.1");
  tool(bin, "qodercli", "echo \"qoder 1.0 $PI_OFFLINE\"");
  struct Case {
    const char* id;
    std::optional<std::string> version;
  };
  const Case cases[] = {{"codex", std::nullopt}, {"opencode", std::nullopt}, {"kimi", std::nullopt},
                        {"pi", "0.73.1"},        {"qoder", "1.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    DependencyStatus s = dep_detect_one(c.id, snap);
    EXPECT_TRUE(s.installed);
    EXPECT_TRUE(s.resolved_path);
    EXPECT_EQ(s.version, c.version);
  }
}

TEST_F(Detection, FullScanHasElevenRowsAndNoDsh) {
  tool(bin, "dsh", "echo dsh 0.5.0");
  tool(bin, "uv", "echo uv 0.8.1");
  std::vector<DependencyStatus> rows = dep_detect_all(snap);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.entry.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"git", "claude", "codex", "opencode", "kimi", "qoder", "hermes", "pi", "uv",
                                           "pnpm", "bun"}));
  EXPECT_EQ(rows[8].version, "0.8.1");
  EXPECT_FALSE(rows[1].installed);
  EXPECT_EQ(rows[1].source, DependencySource::kNotFound);
  Json kimi = Json::parse(to_json(rows[4]).dump());
  EXPECT_EQ(kimi["installable"], false);
  EXPECT_EQ(kimi["installHint"], std::string(kimi::kKimiHint));
  EXPECT_EQ(kimi["resolvedPath"], nullptr);
  EXPECT_EQ(dep_detect_one("dsh", snap).version, "0.5.0");
  EXPECT_EQ(dep_detect_one("uv", snap).version, "0.8.1");
}

TEST_F(Detection, UnknownIdsAreNotFound) {
  for (const char* id : {"", "CLAUDE", " git", "node", "python"}) {
    SCOPED_TRACE(id);
    try {
      dep_detect_one(id, snap);
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::kNotFound);
      EXPECT_EQ(std::string(e.what()), "not found: dependency " + std::string(id));
    }
  }
}

TEST_F(Detection, AHangingToolIsCutOffAndShownWithoutVersion) {
  tool(bin, "bun", "exec /bin/sleep 300");
  auto start = std::chrono::steady_clock::now();
  DependencyStatus s = dep_detect_one("bun", snap);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.version);
  EXPECT_GE(took, kVersionProbeTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(took, kVersionProbeTimeout + std::chrono::seconds(5));
}

// The rows are detected side by side; the list keeps the catalogue's order and each row its
// own tool's answer even when the earlier tools answer last.
TEST_F(Detection, TheFullListKeepsItsOrderWhateverAnswersFirst) {
  tool(bin, "git", "/bin/sleep 0.4; echo 'git version 2.39.5'");
  tool(bin, "codex", "/bin/sleep 0.2; echo 'codex-cli 0.50.1'");
  tool(bin, "qodercli", "echo 'qoder 0.1.9'");
  tool(bin, "pnpm", "echo 10.2.0");
  tool(bin, "bun", "exit 3");
  const std::vector<DependencyStatus> rows = dep_detect_all(snap);
  std::vector<std::string> ids;
  std::map<std::string, std::optional<std::string>> versions;
  for (const auto& r : rows) {
    ids.push_back(r.entry.id);
    if (r.installed) versions[r.entry.id] = r.version;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"git", "claude", "codex", "opencode", "kimi", "qoder", "hermes", "pi", "uv",
                                           "pnpm", "bun"}));
  EXPECT_EQ(versions, (std::map<std::string, std::optional<std::string>>{{"git", "2.39.5"},
                                                                         {"codex", "0.50.1"},
                                                                         {"qoder", "0.1.9"},
                                                                         {"pnpm", "10.2.0"},
                                                                         {"bun", std::nullopt}}));
}

TEST_F(Detection, CommandsAnswerRowsWithTheStoredSettings) {
  testkit::NullSink sink;
  testkit::CommandRunner runner(sink);
  auto st = testkit::open_state(data);
  runner.app().manage(st);
  register_commands(runner.dispatcher());
  tool(bin, "pnpm", "echo 10.2.0");
  runner.ok("dep_install_source_set", {{"id", "opencode"}, {"source", {{"mode", "githubMirror"}, {"mirrorPrefix", "https://m"}}}});
  runner.ok("dep_proxy_set", {{"id", "pnpm"}, {"proxy", {{"mode", "direct"}}}});
  std::string pnpm = runner.ok_wire("dep_recheck", {{"id", "pnpm"}});
  EXPECT_EQ(pnpm,
            R"({"id":"pnpm","name":"pnpm","tier":"optional","versionManager":"node","installed":true,"version":"10.2.0",)"
            R"("resolvedPath":")" + (bin / "pnpm").string() +
                R"(","source":"system","installable":true,"systemInstall":false,"installHint":null,"proxy":{"mode":"direct","url":null},)"
                R"("installSource":null})");
  Json list = runner.ok("dep_list", Json::object());
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list[3]["installSource"], (Json{{"mode", "githubMirror"}, {"mirrorPrefix", "https://m/"}}));
  EXPECT_EQ(runner.err("dep_recheck", {{"id", "nope"}}), "not found: dependency nope");
}

}  // namespace
}  // namespace tw::deps
