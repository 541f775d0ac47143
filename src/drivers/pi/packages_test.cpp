#include "drivers/pi/packages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/core/core.h"
#include "platform/proc_tree.h"
#include "support/testkit.h"

namespace tw::pi {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testkit::TempDir;
using testkit::write_file;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  }
  return "";
}

TEST(PiPackageSource, KindsIdentityVersionPinAndLocation) {
  const fs::path base = "/home/u/.pi/agent";
  struct Case {
    std::string source;
    PiSourceKind kind;
    std::string identity;
    std::optional<std::string> version;
    bool pinned;
    std::optional<std::string> location;  // relative to base, "" for none
  };
  const Case cases[] = {
      {"npm:pi-mcp-adapter@2.18.0", PiSourceKind::kNpm, "pi-mcp-adapter", "2.18.0", true, "npm/node_modules/pi-mcp-adapter"},
      {"npm:some-tool@latest", PiSourceKind::kNpm, "some-tool", "latest", false, "npm/node_modules/some-tool"},
      {"npm:some-tool@^1.2", PiSourceKind::kNpm, "some-tool", "^1.2", true, "npm/node_modules/some-tool"},
      {"npm:some-tool@1.*", PiSourceKind::kNpm, "some-tool", "1.*", false, "npm/node_modules/some-tool"},
      {"npm:some-tool", PiSourceKind::kNpm, "some-tool", std::nullopt, false, "npm/node_modules/some-tool"},
      {"npm:some-tool@", PiSourceKind::kNpm, "some-tool", std::nullopt, false, "npm/node_modules/some-tool"},
      {"npm:@scope/tool@2.0.0", PiSourceKind::kNpm, "@scope/tool", "2.0.0", true, "npm/node_modules/@scope/tool"},
      {"npm:@scope/tool", PiSourceKind::kNpm, "@scope/tool", std::nullopt, false, "npm/node_modules/@scope/tool"},
      {"npm:@scope", PiSourceKind::kNpm, "@scope", std::nullopt, false, "npm/node_modules/@scope"},
      // A name that climbs out of node_modules gets no install location.
      {"npm:../../etc", PiSourceKind::kNpm, "../../etc", std::nullopt, false, ""},
      {"npm:/abs", PiSourceKind::kNpm, "/abs", std::nullopt, false, ""},
      {"git:host/user/repo@stable", PiSourceKind::kGit, "host/user/repo", "stable", true, "git/host/user/repo"},
      {"https://host/user/repo.git", PiSourceKind::kGit, "https://host/user/repo", std::nullopt, false, "git/host/user/repo"},
      {"git:git@host:user/repo", PiSourceKind::kGit, "git@host:user/repo", std::nullopt, false, "git/host/user/repo"},
      {"ssh://git@host:22/user/repo.git.git@v1", PiSourceKind::kGit, "ssh://git@host:22/user/repo", "v1", true,
       "git/host/user/repo"},
      // An empty ref is still a ref: pinned.
      {"git:host/user/repo@", PiSourceKind::kGit, "host/user/repo", "", true, "git/host/user/repo"},
      // Odd refs and paths: ".." anywhere refuses the location, the identity stays.
      {"git:host/../../x@main", PiSourceKind::kGit, "host/../../x", "main", true, ""},
      {"https://host/..", PiSourceKind::kGit, "https://host/..", std::nullopt, false, ""},
      {"git:hostonly", PiSourceKind::kGit, "hostonly", std::nullopt, false, ""},
      // Without a "/", an "@" after the first character starts the ref.
      {"git:git@host", PiSourceKind::kGit, "git", "host", true, ""},
      {"http://", PiSourceKind::kGit, "http://", std::nullopt, false, ""},
      {"./my-ext", PiSourceKind::kLocal, "/home/u/.pi/agent/my-ext", std::nullopt, true, "my-ext"},
      {"npm", PiSourceKind::kLocal, "/home/u/.pi/agent/npm", std::nullopt, true, "npm"},
      {"/opt/ext.ts", PiSourceKind::kLocal, "/opt/ext.ts", std::nullopt, true, "/opt/ext.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto info = describe_pi_source(c.source, base);
    EXPECT_EQ(info.kind, c.kind);
    if (c.kind == PiSourceKind::kLocal) {
      // Nothing of it exists, so the identity is the unresolved absolute path.
      EXPECT_EQ(info.identity, (c.location->front() == '/' ? fs::path(*c.location) : base / c.source).string());
    } else {
      EXPECT_EQ(info.identity, c.identity);
    }
    EXPECT_EQ(info.requested_version, c.version);
    EXPECT_EQ(info.pinned, c.pinned);
    if (c.location->empty()) {
      EXPECT_FALSE(info.install_location) << info.install_location->string();
    } else {
      ASSERT_TRUE(info.install_location);
      fs::path want = c.location->front() == '/' ? fs::path(*c.location) : base / *c.location;
      EXPECT_EQ(info.install_location->lexically_normal(), want.lexically_normal());
    }
  }
}

TEST(PiPackageSource, Validation) {
  struct Case {
    std::string source;
    std::optional<std::string> trimmed;  // none: refused
  };
  const Case cases[] = {
      {"  npm:x  ", "npm:x"},
      {"\xE3\x80\x80npm:x\t", "npm:x"},  // ideographic space is white space too
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"npm:a\tb", std::nullopt},
      {"npm:a\x7f", std::nullopt},
      {"npm:a\xC2\x85z", std::nullopt},  // U+0085
      {"-g", std::nullopt},
      {"--extension=/tmp/evil.ts", std::nullopt},
      {" -l", std::nullopt},
      // Spaces and shell characters are refused by nothing: they reach pi as one argv element.
      {"npm:a b; rm -rf ~ $(x) `y` | z", "npm:a b; rm -rf ~ $(x) `y` | z"},
      {std::string(2048, 'a'), std::string(2048, 'a')},
      {std::string(2049, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 40));
    if (c.trimmed) {
      EXPECT_EQ(validate_pi_package_source(c.source), *c.trimmed);
    } else {
      EXPECT_EQ(error_of([&] { validate_pi_package_source(c.source); }),
                "invalid input: Pi Package source 为空、过长或包含控制字符");
    }
  }
}

TEST(PiPackageFilters, EnabledRule) {
  using L = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    PiPackageFilters f;
    bool enabled;
  };
  const Case cases[] = {
      {"nothing set", {}, true},
      {"autoload false, exclusions only", {false, L{{"-a.ts", "!b.ts"}}, {}, {}, {}}, false},
      {"autoload false, exclusions and a skill", {false, L{{"-a.ts", "!b.ts"}}, L{{"*"}}, {}, {}}, true},
      {"autoload false, no lists", {false, {}, {}, {}, {}}, false},
      {"autoload false, an empty rule counts", {false, L{{""}}, {}, {}, {}}, true},
      {"autoload false, plus rule", {false, {}, {}, {}, L{{"+x"}}}, true},
      {"all four empty", {std::nullopt, L(std::vector<std::string>{}), L(std::vector<std::string>{}), L(std::vector<std::string>{}), L(std::vector<std::string>{})}, false},
      {"three empty, one absent", {std::nullopt, L(std::vector<std::string>{}), L(std::vector<std::string>{}), L(std::vector<std::string>{}), {}}, true},
      {"autoload true, all four empty", {true, L(std::vector<std::string>{}), L(std::vector<std::string>{}), L(std::vector<std::string>{}), L(std::vector<std::string>{})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pi_filters_enabled(c.f), c.enabled);
  }
}

TEST(PiPackageFilters, ReadAsArgument) {
  struct Case {
    const char* json;
    std::optional<PiPackageFilters> want;  // none: refused
  };
  using L = std::optional<std::vector<std::string>>;
  const Case cases[] = {
      {R"({"autoload":false,"skills":["a"],"other":1})", PiPackageFilters{false, {}, L{{"a"}}, {}, {}}},
      {R"({})", PiPackageFilters{}},
      {R"([null,[],null,["p"],null])", PiPackageFilters{std::nullopt, L(std::vector<std::string>{}), {}, L{{"p"}}, {}}},
      {R"([null,[],null,null])", std::nullopt},
      {R"({"skills":["a",1]})", std::nullopt},
      {R"({"skills":"a"})", std::nullopt},
      {R"({"autoload":"no"})", std::nullopt},
      {R"("x")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.want) {
      EXPECT_EQ(read_pi_package_filters(Json::parse(c.json)), *c.want);
    } else {
      EXPECT_THROW(read_pi_package_filters(Json::parse(c.json)), AppError);
    }
  }
}

class PiPackagesOnDisk : public ::testing::Test {
 protected:
  TempDir tmp_;
  fs::path home_ = tmp_.path() / "agent";
  fs::path root_ = tmp_.path() / "work";

  std::vector<Json> listing(std::optional<std::string> root = std::nullopt) {
    std::vector<Json> out;
    for (const auto& p : list_pi_packages(root, home_)) out.push_back(Json::parse(pi_package_json(p).dump()));
    return out;
  }
};

TEST_F(PiPackagesOnDisk, EntriesOfEveryTypeAndBrokenSettings) {
  write_file(home_ / "settings.json",
             R"({"packages":[3,null,true,{"nosource":1},{"source":5},[],"npm:a",{"source":"npm:b","autoload":"x","skills":["s",2,null],"themes":"t"}]})");
  auto rows = listing();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["source"], "npm:a");
  EXPECT_EQ(rows[0]["filters"], Json::parse(R"({"autoload":null,"extensions":null,"skills":null,"prompts":null,"themes":null})"));
  // Non-boolean autoload and non-array lists are unset; non-text rules are skipped.
  EXPECT_EQ(rows[1]["filters"], Json::parse(R"({"autoload":null,"extensions":null,"skills":["s"],"prompts":null,"themes":null})"));

  struct Bad {
    const char* text;
    std::string error;  // empty: no records, no error
  };
  const Bad bad[] = {
      {R"({"packages":"npm:a"})", ""},
      {R"({"packages":{"0":"npm:a"}})", ""},
      {R"([1,2])", ""},
      {"  \n", ""},
      {"{nope", "invalid input: " + (home_ / "settings.json").string() + " 不是有效 JSON: "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    write_file(home_ / "settings.json", b.text);
    if (b.error.empty()) {
      EXPECT_TRUE(listing().empty());
    } else {
      EXPECT_EQ(error_of([&] { listing(); }).rfind(b.error, 0), 0u);
    }
  }
  // A broken project file fails the whole listing, the user records included.
  write_file(home_ / "settings.json", R"({"packages":["npm:a"]})");
  write_file(root_ / ".pi" / "settings.json", "[");
  EXPECT_NE(error_of([&] { listing(root_.string()); }), "");
}

TEST_F(PiPackagesOnDisk, InstalledResourcesVersionsAndCapability) {
  const fs::path nm = home_ / "npm" / "node_modules";
  write_file(nm / "pi-mcp-adapter" / "package.json", R"({"version":"2.18.0","pi":{"extensions":["./ext",3],"skills":"x"}})");
  write_file(nm / "pi-subagents" / "package.json", R"({"version":"0.41.0"})");
  fs::create_directories(nm / "pi-subagents" / "skills");
  fs::create_directories(nm / "pi-subagents" / "themes");
  write_file(nm / "plain" / "package.json", R"({"name":"plain","pi":{}})");
  fs::create_directories(nm / "plain" / "skills");
  write_file(nm / "huge" / "package.json", R"({"version":"9.9.9","pi":{}})" + std::string(2097152, ' '));
  fs::create_directories(nm / "huge" / "prompts");
  write_file(home_ / "my-ext.ts", "export default () => {}");
  write_file(home_ / "settings.json", R"({"packages":[
    "npm:pi-mcp-adapter@2.18.0", "npm:pi-subagents@0.40.0", "npm:plain", "npm:huge",
    "npm:pi-hermes-memory@0.9.2", "npm:pi-hermes-memory", "./my-ext.ts"]})");
  auto rows = listing();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0]["resolvedPath"], (nm / "pi-mcp-adapter").string());
  EXPECT_EQ(rows[0]["resolvedVersion"], "2.18.0");
  EXPECT_EQ(rows[0]["resources"], Json::parse(R"({"extensions":["./ext"],"skills":[],"prompts":[],"themes":[]})"));
  EXPECT_EQ(rows[0]["supportedFeatureId"], "mcp");
  EXPECT_EQ(rows[0]["compatibility"], "supported");
  // Installed version decides over the requested one.
  EXPECT_EQ(rows[1]["compatibility"], "incompatible");
  EXPECT_EQ(rows[1]["resources"], Json::parse(R"({"extensions":[],"skills":["./skills"],"prompts":[],"themes":["./themes"]})"));
  // A "pi" key without arrays offers nothing, whatever folders exist.
  EXPECT_EQ(rows[2]["resources"]["skills"], Json::array());
  EXPECT_EQ(rows[2]["resolvedVersion"], nullptr);
  EXPECT_EQ(rows[2]["compatibility"], "unknown");
  // An oversized manifest counts as absent: conventional folders, no version.
  EXPECT_EQ(rows[3]["resolvedVersion"], nullptr);
  EXPECT_EQ(rows[3]["resources"]["prompts"], Json::array({"./prompts"}));
  // Not installed: the requested version decides; none means incompatible.
  EXPECT_EQ(rows[4]["installed"], false);
  EXPECT_EQ(rows[4]["resolvedPath"], nullptr);
  EXPECT_EQ(rows[4]["compatibility"], "supported");
  EXPECT_EQ(rows[5]["compatibility"], "incompatible");
  // A file is one extension named after it; a local package is always pinned.
  EXPECT_EQ(rows[6]["sourceKind"], "local");
  EXPECT_EQ(rows[6]["identity"], fs::canonical(home_ / "my-ext.ts").string());
  EXPECT_EQ(rows[6]["pinned"], true);
  EXPECT_EQ(rows[6]["resources"]["extensions"], Json::array({"my-ext.ts"}));
}

TEST_F(PiPackagesOnDisk, ProjectEntryWithoutAutoloadTakesTheUserInstallation) {
  write_file(home_ / "npm" / "node_modules" / "pi-subagents" / "package.json", R"({"version":"0.40.0"})");
  fs::create_directories(home_ / "npm" / "node_modules" / "pi-subagents" / "skills");
  write_file(home_ / "settings.json", R"({"packages":["npm:pi-subagents@0.40.0"]})");
  write_file(root_ / ".pi" / "settings.json",
             R"({"packages":[{"source":"npm:pi-subagents","autoload":false,"skills":["a"]},"npm:pi-subagents@1.0.0"]})");
  auto rows = listing(root_.string());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["scope"], "project");
  EXPECT_EQ(rows[1]["source"], "npm:pi-subagents");
  EXPECT_EQ(rows[1]["installed"], true);
  EXPECT_EQ(rows[1]["resolvedVersion"], "0.40.0");
  EXPECT_EQ(rows[1]["compatibility"], "supported");
  EXPECT_EQ(rows[1]["filters"]["skills"], Json::array({"a"}));
  EXPECT_EQ(rows[1]["pinned"], false);
  // With autoload not false it stays its own, not installed under the project.
  EXPECT_EQ(rows[2]["installed"], false);
  EXPECT_EQ(rows[2]["compatibility"], "incompatible");
  EXPECT_EQ(error_of([&] { pi_package_settings_path(PiPackageScope::kProject, std::nullopt, home_); }),
            "invalid input: 项目级 Pi Package 需要活动工作区");
}

TEST_F(PiPackagesOnDisk, FilterEditKeepsEverythingElse) {
  const fs::path file = home_ / "settings.json";
  write_file(file, R"({"zeta":{"b":1,"a":2},"packages":["npm:x",{"source":"npm:y","autoload":true,"skills":["s"],"mine":{"k":1}}, " npm:z "],"alpha":[3]})");
  ::chmod(file.c_str(), 0640);
  using L = std::optional<std::vector<std::string>>;
  set_pi_package_filters(file, "  npm:x ", PiPackageFilters{false, L(std::vector<std::string>{}), std::nullopt, L{{"p/*.md"}}, std::nullopt});
  set_pi_package_filters(file, "npm:y", PiPackageFilters{std::nullopt, std::nullopt, std::nullopt, std::nullopt, L{{"-t"}}});
  const std::string text = testkit::read_file(file);
  // Only the two edited entries change; the file keeps its one-line layout and key order.
  EXPECT_EQ(text, R"({"zeta":{"b":1,"a":2},"packages":[{"autoload":false,"extensions":[],"prompts":["p/*.md"],"source":"npm:x"},)"
                  R"({"source":"npm:y","mine":{"k":1},"themes":["-t"]}, " npm:z "],"alpha":[3]})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  struct Refusal {
    const char* name;
    std::string file_text;  // empty: keep the file as it is
    std::string source;
    PiPackageFilters filters;
    std::string error;
  };
  const Refusal refusals[] = {
      {"an entry with blanks in its own source is never found", "", "npm:z", {}, "not found: 未找到 Pi Package: npm:z"},
      {"no packages", R"({"packages":[]})", "npm:x", {}, "not found: 未找到 Pi Package: npm:x"},
      {"packages not an array", R"({"packages":"npm:x"})", "npm:x", {}, "not found: 未找到 Pi Package: npm:x"},
      {"not an object", R"(["npm:x"])", "npm:x", {}, "invalid input: " + file.string() + " 不是 JSON object"},
      {"257 rules", "", "npm:x", {std::nullopt, L{std::vector<std::string>(257, "a")}, {}, {}, {}},
       "invalid input: Pi extensions 过滤规则不能超过 256 条"},
      {"513-byte rule", "", "npm:x", {std::nullopt, {}, L{{std::string(513, 'a')}}, {}, {}},
       "invalid input: Pi skills 过滤规则为空、过长或包含控制字符: " + std::string(513, 'a')},
      {"tab in a rule", "", "npm:x", {std::nullopt, {}, {}, L{{"a\tb"}}, {}},
       "invalid input: Pi prompts 过滤规则为空、过长或包含控制字符: a\tb"},
      {"empty rule", "", "npm:x", {std::nullopt, {}, {}, {}, L{{""}}}, "invalid input: Pi themes 过滤规则为空、过长或包含控制字符: "},
      {"option-like source", "", "-x", {}, "invalid input: Pi Package source 为空、过长或包含控制字符"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    if (!r.file_text.empty()) write_file(file, r.file_text);
    const std::string before = testkit::read_file(file);
    EXPECT_EQ(error_of([&] { set_pi_package_filters(file, r.source, r.filters); }), r.error);
    EXPECT_EQ(testkit::read_file(file), before);
  }
  // No temporary file is ever left beside the settings.
  for (const auto& e : fs::directory_iterator(home_)) EXPECT_EQ(e.path().filename(), "settings.json");
}

TEST_F(PiPackagesOnDisk, ConflictDetection) {
  const fs::path file = home_ / "settings.json";
  const Json doc = Json::parse(R"({"packages":["npm:mine"]})");
  const std::string conflict = "invalid input: " + file.string() + " 已被 Pi 或其他程序修改，请刷新后重试";
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;  // none: no file now
    std::optional<std::string> before;   // none: there was no file
    bool written;
  };
  const Case cases[] = {
      {"unchanged", "{\"a\":1}", "{\"a\":1}", true},
      {"changed by another writer", "{\"a\":2}", "{\"a\":1}", false},
      {"deleted meanwhile", std::nullopt, "{\"a\":1}", false},
      {"created meanwhile", "{}", std::nullopt, false},
      {"still no file", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    if (c.on_disk) write_file(file, *c.on_disk);
    const std::string err = error_of([&] { write_pi_settings_if_unchanged(file, c.before, doc); });
    if (c.written) {
      EXPECT_EQ(err, "");
      // An existing file is edited in its own layout; a new one is written whole.
      EXPECT_EQ(testkit::read_file(file), c.before ? R"({"packages":["npm:mine"]})" : doc.dump(2));
    } else {
      EXPECT_EQ(err, conflict);
      EXPECT_EQ(fs::exists(file), c.on_disk.has_value());
      if (c.on_disk) { EXPECT_EQ(testkit::read_file(file), *c.on_disk); }
    }
    size_t entries = 0;
    if (fs::exists(home_)) entries = std::distance(fs::directory_iterator(home_), fs::directory_iterator());
    EXPECT_EQ(entries, fs::exists(file) ? 1u : 0u);
  }
  EXPECT_EQ(error_of([&] { write_pi_settings_if_unchanged("settings.json", std::nullopt, doc); }),
            "invalid input: settings.json 没有父目录");
}

TEST(PiPackageOperations, ArgvPerOperationAndScope) {
  using V = std::vector<std::string>;
  struct Case {
    std::string op;
    std::optional<std::string> source;
    PiPackageScope scope;
    bool workspace_ok;
    std::optional<V> argv;
    std::string error;
  };
  const auto U = PiPackageScope::kUser, P = PiPackageScope::kProject;
  const Case cases[] = {
      {"install", "npm:some-tool", U, true, V{"install", "npm:some-tool"}, ""},
      {"install", "npm:some-tool", P, true, V{"install", "npm:some-tool", "-l"}, ""},
      {"update", std::nullopt, U, true, V{"update", "--extensions"}, ""},
      {"update", std::nullopt, P, true, V{"update", "--extensions"}, ""},
      {"update", " npm:x ", U, true, V{"update", "npm:x"}, ""},
      {"remove", "./local dir/with space", P, true, V{"remove", "./local dir/with space", "-l"}, ""},
      {"remove", "npm:x", P, false, std::nullopt, "invalid input: 项目级 Pi Package 需要已加入 TarnWhel 的活动工作区"},
      {"install", "   ", U, true, std::nullopt, "invalid input: Pi Package source 为空、过长或包含控制字符"},
      {"install", "--help", U, true, std::nullopt, "invalid input: Pi Package source 为空、过长或包含控制字符"},
      {"list", "npm:x", U, true, std::nullopt, "invalid input: 不支持的 Pi Package 操作: list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.source.value_or("(none)"));
    if (c.argv) {
      EXPECT_EQ(pi_package_argv(c.op, c.source, c.scope, c.workspace_ok), *c.argv);
    } else {
      EXPECT_EQ(error_of([&] { pi_package_argv(c.op, c.source, c.scope, c.workspace_ok); }), c.error);
    }
  }
  EXPECT_EQ(pi_package_failure_text("install", " \nerror: not found\n", "out", 1), "error: not found");
  EXPECT_EQ(pi_package_failure_text("install", "", "  npm says no ", 1), "npm says no");
  EXPECT_EQ(pi_package_failure_text("remove", "", "", 3), "pi remove 退出码 3");
}

TEST(PiPackageOperations, ProxyVariables) {
  std::optional<PiPackageProxy> p = PiPackageProxy{"http://p:3128", ""};
  auto vars = pi_proxy_env_vars(*p);
  EXPECT_EQ(vars["HTTP_PROXY"], "http://p:3128");
  EXPECT_EQ(vars["https_proxy"], "http://p:3128");
  EXPECT_EQ(vars["NO_PROXY"], "localhost,127.0.0.1,::1");
  EXPECT_EQ(vars["no_proxy"], "localhost,127.0.0.1,::1");
  EXPECT_EQ(pi_proxy_env_vars({"http://p", "corp.local"})["NO_PROXY"], "localhost,127.0.0.1,::1,corp.local");
}

// A fake `pi` that records its argv and working folder, then sleeps for FAKE_SLEEP seconds.
fs::path write_fake_pi(const fs::path& dir) {
  const fs::path script = dir / "pi";
  write_file(script,
             "#!/bin/sh\n"
             "echo \"$$ $PWD $*\" >> \"$FAKE_LOG\"\n"
             "sleep \"${FAKE_SLEEP:-0}\" &\n"
             "wait\n"
             "echo \"${FAKE_ERR:-}\" >&2\n"
             "exit \"${FAKE_CODE:-0}\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(PiPackageOperations, OneAtATimeAndTimeLimit) {
  TempDir tmp;
  const fs::path log = tmp.path() / "log";
  testkit::ScopedEnv log_env("FAKE_LOG", log.string());
  testkit::ScopedEnv sleep_env("FAKE_SLEEP", "30");
  PiPackageRun run;
  run.operation = "install";
  run.source = "npm:slow";
  run.program = write_fake_pi(tmp.path());
  run.timeout = std::chrono::milliseconds(1500);
  std::string first;
  std::thread t([&] { first = error_of([&] { run_pi_package_command(run); }); });
  ASSERT_TRUE(testkit::eventually([&] { return !testkit::read_file(log).empty(); }));
  PiPackageRun other = run;
  other.operation = "remove";
  EXPECT_EQ(error_of([&] { run_pi_package_command(other); }), "invalid input: 已有 Pi Package 操作在运行，请等它结束后再试");
  t.join();
  EXPECT_EQ(first, "invalid input: pi install 超过 1 秒未结束，已终止");
  // The fake and its sleeping child are gone.
  const pid_t pid = std::stoi(testkit::read_file(log));
  EXPECT_TRUE(testkit::gone_within(pid));
  auto table = platform::read_process_table();
  for (const auto& e : table) EXPECT_NE(e.ppid, pid) << "child " << e.pid << " of the killed fake is left";

  // Exit codes and output become the failure text; the project scope runs in the root.
  testkit::ScopedEnv quick("FAKE_SLEEP", "0");
  testkit::ScopedEnv code("FAKE_CODE", "1");
  testkit::ScopedEnv err("FAKE_ERR", "error: not found");
  PiPackageRun project = run;
  project.scope = PiPackageScope::kProject;
  project.root = tmp.path().string();
  project.workspace_ok = true;
  EXPECT_EQ(error_of([&] { run_pi_package_command(project); }), "invalid input: error: not found");
  auto lines = testkit::read_file(log);
  EXPECT_NE(lines.find(" " + tmp.path().string() + " install npm:slow -l\n"), std::string::npos) << lines;
}

TEST(PiPackageUpdates, DistTagComparison) {
  const auto& hooks = PI_SUPPORTED_FEATURES[2];
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::optional<std::string> latest;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"latest is the tested version", 200, R"({"dist-tags":{"latest":"0.0.2","next":"0.1.0"}})", "0.0.2", ""},
      {"newer latest", 200, R"({"dist-tags":{"latest":"0.0.3"}})", "0.0.3", ""},
      {"404", 404, "{}", std::nullopt, "HTTP 404 Not Found"},
      {"odd status", 299, "{}", std::nullopt, ""},
      {"unknown failing status", 599, "", std::nullopt, "HTTP 599 <unknown status code>"},
      {"not JSON", 200, "<html>", std::nullopt, "响应解析失败: "},
      {"no dist-tags", 200, R"({"name":"x"})", std::nullopt, "响应缺少 dist-tags.latest"},
      {"latest a number", 200, R"({"dist-tags":{"latest":2}})", std::nullopt, "响应缺少 dist-tags.latest"},
      {"latest empty", 200, R"({"dist-tags":{"latest":""}})", std::nullopt, "响应缺少 dist-tags.latest"},
      {"dist-tags an array", 200, R"({"dist-tags":["latest"]})", std::nullopt, "响应缺少 dist-tags.latest"},
      {"document an array", 200, R"([1])", std::nullopt, "响应缺少 dist-tags.latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = pi_update_row(hooks, c.status, c.body);
    EXPECT_EQ(row.identity, hooks.package_identity);
    EXPECT_EQ(row.manifest_version, "0.0.2");
    if (c.status == 299) {
      EXPECT_EQ(row.error, "响应缺少 dist-tags.latest");
      continue;
    }
    EXPECT_EQ(row.npm_latest, c.latest);
    if (c.latest) {
      EXPECT_FALSE(row.error);
    } else {
      ASSERT_TRUE(row.error);
      EXPECT_EQ(row.error->rfind(c.error, 0), 0u) << *row.error;
    }
  }
  EXPECT_EQ(pi_registry_url("http://127.0.0.1:5/", "@tarnwheel/pi-hooks"), "http://127.0.0.1:5/@tarnwheel%2fpi-hooks");
  EXPECT_EQ(pi_registry_url("http://r/npm", "pi-subagents"), "http://r/npm/pi-subagents");
  EXPECT_EQ(pi_update_info_json(pi_update_row(hooks, 404, "")).dump(),
            R"({"identity":"@tarnwheel/pi-hooks","manifestVersion":"0.0.2","npmLatest":null,"error":"HTTP 404 Not Found"})");
}

}  // namespace
}  // namespace tw::pi
