#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"
#include "store/db.h"
#include "support/family_rows.h"
#include "support/testkit.h"

namespace tw::deps {
namespace {

using Json = nlohmann::json;

// The families' CLIs, as the program's start registers them.
[[maybe_unused]] const bool kFamilies = (testkit::register_family_dependencies(), true);

DependencySettingsSnapshot defaults() {
  DependencySettingsSnapshot s;
  s.deps_dir = "/data/deps";
  for (const auto& r : dep_catalog_rows()) s.proxies[r.id] = {};
  for (const char* id : {"claude", "git", "codex", "opencode", "kimi", "qoder", "hermes", "pi"}) s.install_sources[id] = {};
  return s;
}

Json entry_json(const DependencyCatalogEntry& e) { return Json::parse(to_json(e).dump()); }

TEST(Catalog, RowsInTheirFixedOrder) {
  std::vector<std::string> ids, exes;
  for (const auto& r : dep_catalog_rows()) {
    ids.push_back(r.id);
    exes.push_back(r.executable);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"git", "claude", "codex", "opencode", "kimi", "qoder", "hermes", "pi", "dsh",
                                           "uv", "pnpm", "bun"}));
  EXPECT_EQ(exes[5], "qodercli");
}

TEST(Catalog, EntriesPerPlatform) {
  auto snap = defaults();
  snap.install_sources["git"] = {InstallSourceMode::kOfficial, "https://m/"};
  snap.install_sources["opencode"] = {InstallSourceMode::kGithubMirror, "https://m/"};
  snap.install_sources["qoder"] = {InstallSourceMode::kGithubDirect, std::nullopt};
  struct Case {
    std::string id;
    std::string os;
    bool installable;
    Json hint;
    Json source;
    bool system_install = false;  // the system's own installer can be started instead
  };
  const Json official = {{"mode", "official"}, {"mirrorPrefix", nullptr}};
  const Json direct = {{"mode", "githubDirect"}, {"mirrorPrefix", nullptr}};
  const Json mirror = {{"mode", "githubMirror"}, {"mirrorPrefix", "https://m/"}};
  const Case cases[] = {
      {"git", "windows", true, nullptr, direct},  // official shows as direct, its prefix dropped
      {"git", "linux", false, std::string(kLinuxGitHint), nullptr},  // no button that can only fail
      {"git", "macos", false, std::string(kLinuxGitHint), nullptr, true},
      {"claude", "linux", true, nullptr, official},
      {"codex", "windows", true, nullptr, official},
      {"opencode", "windows", true, nullptr, mirror},
      {"opencode", "linux", true, nullptr, mirror},
      {"kimi", "windows", false, std::string(kimi::kKimiHint), nullptr},
      {"kimi", "linux", false, std::string(kimi::kKimiHint), nullptr},
      {"qoder", "linux", true, nullptr, nullptr},  // a stored source is never shown for it
      {"dsh", "linux", true, nullptr, nullptr},
      {"bun", "windows", true, nullptr, nullptr},
  };
  const auto rows = dep_catalog_rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " on " + c.os);
    const DependencyCatalogRow* row = nullptr;
    for (const auto& r : rows) {
      if (r.id == c.id) row = &r;
    }
    Json e = entry_json(catalog_entry_for(*row, c.os, snap));
    EXPECT_EQ(e["installable"], c.installable);
    EXPECT_EQ(e["systemInstall"], c.system_install);
    EXPECT_EQ(e["installHint"], c.hint);
    EXPECT_EQ(e["installSource"], c.source);
    EXPECT_EQ(e["proxy"], (Json{{"mode", "system"}, {"url", nullptr}}));
  }
}

TEST(Catalog, CommandAnswersTwelveEntriesWithTheStoredSettings) {
  testkit::TempDir data("tw-deps-cat");
  testkit::NullSink sink;
  testkit::CommandRunner runner(sink);
  auto st = testkit::open_state(data.path());
  runner.app().manage(st);
  register_commands(runner.dispatcher());
  runner.ok("dep_proxy_set", {{"id", "uv"}, {"proxy", {{"mode", "custom"}, {"url", "http://127.0.0.1:1"}}}});
  runner.ok("dep_install_source_set", {{"id", "hermes"}, {"source", {{"mode", "githubDirect"}}}});
  runner.ok("dep_install_source_set", {{"id", "claude"}, {"source", {{"mode", "githubMirror"}}}});

  std::string wire = runner.ok_wire("dep_catalog", Json::object());
  Json list = Json::parse(wire);
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front()["id"], "git");
  EXPECT_EQ(list.back()["id"], "bun");
  // Keys in the order the window reads them.
  EXPECT_TRUE(wire.starts_with(R"([{"id":"git","name":"Git","tier":"required","versionManager":null,"installable":false,)"));
  for (const auto& e : list) {
    SCOPED_TRACE(e["id"].get<std::string>());
    const std::string id = e["id"];
    EXPECT_EQ(e["versionManager"], id == "uv" ? Json("python") : id == "pnpm" ? Json("node") : Json(nullptr));
    EXPECT_EQ(e["tier"], (id == "uv" || id == "pnpm" || id == "bun") ? "optional" : "required");
    if (id == "uv") { EXPECT_EQ(e["proxy"]["url"], "http://127.0.0.1:1"); }
    if (id == "hermes") { EXPECT_EQ(e["installSource"], nullptr); }
    if (id == "claude") { EXPECT_EQ(e["installSource"], (Json{{"mode", "githubMirror"}, {"mirrorPrefix", nullptr}})); }
    if (id != "git" && id != "kimi") { EXPECT_EQ(e["installHint"], nullptr); }
  }
}

TEST(Catalog, AStoreFailureAnswersItsTextAndNothingElse) {
  testkit::TempDir data("tw-deps-cat");
  testkit::NullSink sink;
  testkit::CommandRunner runner(sink);
  auto st = testkit::open_state(data.path());
  runner.app().manage(st);
  register_commands(runner.dispatcher());
  {
    auto c = st->db->lock();
    store::clear_statement_cache(*c);
    store::exec(*c, "DROP TABLE app_settings");
  }
  for (const char* cmd : {"dep_catalog", "dep_list"}) {
    SCOPED_TRACE(cmd);
    std::string err = runner.err(cmd, Json::object());
    EXPECT_TRUE(err.starts_with("io error: ")) << err;
  }
  EXPECT_TRUE(runner.err("dep_recheck", {{"id", "git"}}).starts_with("io error: "));
}

// A family the dependency manager has never heard of is listed, offered its install source,
// installed and updated from its entry alone. Its entry stays registered for the rest of the
// process, so the test runs in a child of its own (this binary again, running this test
// alone) and the room's other tests can share one process with it.
TEST(Catalog, ANewFamilysEntryIsListedInstalledAndUpdatedFromItselfAlone) {
  auto body = [] {
    cli_path::CliDependency ninth;
    ninth.id = "ninth-test";
    ninth.name = "Ninth CLI";
    ninth.executable = "ninth";
    ninth.source_choice = cli_path::CliDependency::SourceChoice::kOffered;
    ninth.script = {.host = "https://ninth.example",
                    .pipe_into = "bash",
                    .path = "/install.sh",
                    .powershell = "irm {host}/a.ps1 | iex; irm {host}/b.ps1 | iex"};
    ninth.update = cli_path::CliDependency::Update{.args = {"self-update"}};
    register_cli_dependency(ninth);

    std::vector<std::string> ids;
    for (const auto& r : dep_catalog_rows()) ids.push_back(r.id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"git", "claude", "codex", "opencode", "kimi", "qoder",
                                        "hermes", "pi", "dsh", "ninth-test", "uv", "pnpm", "bun"}));
    auto snap = defaults();
    snap.install_sources["ninth-test"] = {InstallSourceMode::kGithubMirror, "https://m/"};
    const DependencyCatalogRow row{"ninth-test", "Ninth CLI", "ninth", std::nullopt,
                                   DependencyTier::kRequired};
    Json e = entry_json(catalog_entry_for(row, "linux", snap));
    EXPECT_EQ(e["installSource"], (Json{{"mode", "githubMirror"}, {"mirrorPrefix", "https://m/"}}));
    EXPECT_EQ(e["installable"], true);

    const Deployment d = deployment();
    EXPECT_EQ(d.script_hosts.at("ninth-test"), "https://ninth.example");
    EXPECT_EQ(script_install_plan("ninth-test", "windows"), ScriptPlan::kScript);
    EXPECT_EQ(install_command("ninth-test", "linux", d),
              (InstallCommand{"bash",
                              {"-c", "set -o pipefail; curl -fsSL --url \"$1\" | bash", "bash",
                               "https://ninth.example/install.sh"}}));
    EXPECT_EQ(
        install_command("ninth-test", "windows", d),
        (InstallCommand{
            "pwsh",
            {"-NoProfile", "-Command",
             "irm https://ninth.example/a.ps1 | iex; irm https://ninth.example/b.ps1 | iex"}}));
    EXPECT_EQ(installer_kind("ninth-test", {InstallSourceMode::kGithubDirect, std::nullopt}),
              InstallerKind::kScript);

    // Its CLI row says what to look for; the update runs what was found.
    cli_path::register_cli_family(
        {.kind = "ninth-test", .bin = "ninth", .product = "Ninth", .home = ".ninth"});
    testkit::TempDir bin("tw-deps-ninth");
    testkit::write_file(bin / "ninth", "#!/bin/sh\necho \"updated by $1\"\n");
    fs::permissions(bin / "ninth", fs::perms::owner_all);
    testkit::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    testkit::RecordingSink sink;
    dep_update_cli(sink, "ninth-test", std::nullopt);
    std::vector<std::string> lines;
    for (const auto& ev : sink.snapshot()) {
      if (ev.name == "dep/install/ninth-test")
        lines.push_back(ev.payload.value("line", ev.payload["phase"].get<std::string>()));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"正在执行 ninth self-update…",
                                               "updated by self-update", "done"}));
    EXPECT_EQ(dep_detect_one("ninth-test", snap).resolved_path, (bin / "ninth").string());
  };
  if (std::getenv("TW_DEPS_NINTH_CHILD")) {
    body();
    return;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TW_DEPS_NINTH_CHILD", "1", 1);
    ::execl("/proc/self/exe", "deps_tests", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended with status " << status;
}

}  // namespace
}  // namespace tw::deps
