#include "drivers/launch/cli_path.h"

#include <gtest/gtest.h>

#include "base/core/core.h"
#include "platform/test_support.h"
#include "support/family_rows.h"

namespace tw::cli_path {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using platform::testing::write_file;

constexpr auto kExec = fs::perms::owner_all;

// The families' rows, as the program's start registers them.
[[maybe_unused]] const bool kFamilies = (testkit::register_family_cli_rows(), true);

// A home folder of its own, a PATH of one folder, and no npm prefix from outside.
struct FakeHome {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path pathbin = tmp.path() / "pathbin";
  ScopedEnv h{"HOME", home.string()};
  ScopedEnv p{"PATH", pathbin.string()};
  ScopedEnv n1{"NPM_CONFIG_PREFIX", std::nullopt};
  ScopedEnv n2{"npm_config_prefix", std::nullopt};
  ScopedEnv x{"XDG_CONFIG_HOME", std::nullopt};
  FakeHome() { fs::create_directories(home); }
  fs::path place(const fs::path& dir, const std::string& name) {
    write_file(dir / name, "#!/bin/sh\n", kExec);
    return dir / name;
  }
};

TEST(ResolveCliBinary, SearchesConfiguredThenPathThenInstallFolders) {
  struct Case {
    const char* name;
    const char* kind;
    std::vector<std::string> placed;  // folders relative to the fake root
    std::optional<std::string> configured;
    std::string want;  // relative to the fake root
  };
  const Case cases[] = {
      {"PATH before install folders", "claude", {"pathbin", "home/.local/bin"}, std::nullopt,
       "pathbin/claude"},
      {"install folders in their order", "opencode", {"home/.bun/bin", "home/.opencode/bin"},
       std::nullopt, "home/.opencode/bin/opencode"},
      {"npm global bin", "codex", {"home/.npm-global/bin"}, std::nullopt,
       "home/.npm-global/bin/codex"},
      {"qoder's folder named like its executable", "qoder", {"home/.qoder/bin/qodercli"},
       std::nullopt, "home/.qoder/bin/qodercli/qodercli"},
      {"blank configured value is ignored", "pi", {"home/.local/bin"}, "   ",
       "home/.local/bin/pi"},
      {"configured name found on PATH", "kimi", {"pathbin"}, " kimi ", "pathbin/kimi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome f;
    const std::string bin(cli_family(c.kind)->bin);
    for (const auto& dir : c.placed) f.place(f.tmp.path() / dir, bin);
    std::optional<std::string_view> configured;
    if (c.configured) configured = *c.configured;
    EXPECT_EQ(resolve_cli_binary(c.kind, configured), f.tmp.path() / c.want);
  }
}

TEST(ResolveCliBinary, ConfiguredValueIsLookedForOnPathAndAsAFileOnly) {
  FakeHome f;
  f.place(f.home / ".local" / "bin", "claude");
  // An existing file that PATH lookup refuses (not executable) is returned untouched.
  write_file(f.tmp.path() / "my claude", "x");
  const std::string plain = (f.tmp.path() / "my claude").string();
  EXPECT_EQ(resolve_cli_binary("claude", plain), fs::path(plain));

  try {
    resolve_cli_binary("claude", std::string_view("  no-such-claude "));
    ADD_FAILURE() << "found";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kCliNotFound);
    EXPECT_EQ(e.text(), "no-such-claude");
    EXPECT_EQ(e.searched(), "PATH");
    EXPECT_EQ(e.product(), "Claude Code");
  }
}

TEST(ResolveCliBinary, NotFoundNamesProductExecutableAndEveryPlace) {
  FakeHome f;
  const std::string h = f.home.string();
  try {
    resolve_cli_binary("dsh", std::nullopt);
    ADD_FAILURE() << "found";
  } catch (const AppError& e) {
    const std::string searched = "PATH, " + h + "/.local/bin, " + h + "/.opencode/bin, " + h +
                                 "/.kimi-code/bin, " + h + "/.qoder/bin/qodercli, " + h +
                                 "/.hermes/bin, " + h + "/.npm-global/bin, " + h +
                                 "/.claude/local, " + h +
                                 "/.bun/bin, /home/linuxbrew/.linuxbrew/bin, /usr/local/bin";
    EXPECT_EQ(std::string(e.what()), "未找到可执行文件 dsh(已搜索:" + searched +
                                         ")。请确认已安装 DeepSeek Harness,或在 设置 → 常规 "
                                         "中指定 CLI 命令或路径。");
  }
  EXPECT_THROW(resolve_cli_binary("reclaude", std::nullopt), AppError);
}

TEST(ResolveCliBinary, NpmPrefixComesFromEnvironmentOrNpmrc) {
  FakeHome f;
  write_file(f.home / ".npmrc", "registry=http://127.0.0.1:1/\nprefix = ~/npm-root\n");
  auto dirs = well_known_bin_dirs();
  EXPECT_EQ(dirs[5], f.home / "npm-root" / "bin");
  ScopedEnv prefix("NPM_CONFIG_PREFIX", "/opt/npm");
  EXPECT_EQ(well_known_bin_dirs()[5], fs::path("/opt/npm/bin"));
}

TEST(Homes, FollowTheirVariablesAndTheHomeFolder) {
  FakeHome f;
  const fs::path h = f.home;
  {
    ScopedEnv k("KIMI_CODE_HOME", std::nullopt), c("CODEX_HOME", std::nullopt);
    EXPECT_EQ(cli_config_home("claude"), h / ".claude");
    EXPECT_EQ(cli_config_home("codex"), h / ".codex");
    EXPECT_EQ(cli_config_home("opencode"), h / ".config" / "opencode");
    EXPECT_EQ(cli_config_home("kimi"), h / ".kimi-code");
    EXPECT_EQ(cli_config_home("qoder"), h / ".qoder");
    EXPECT_EQ(cli_config_home("hermes"), h / ".hermes");
    EXPECT_EQ(cli_config_home("pi"), h / ".pi" / "agent");
    EXPECT_EQ(cli_config_home("dsh"), h / ".dsh");
  }
  {
    ScopedEnv k("KIMI_CODE_HOME", ""), c("CODEX_HOME", "   ");
    EXPECT_EQ(kimi::kimi_code_home(), h / ".kimi-code");
    EXPECT_EQ(codex::codex_home_dir(), h / ".codex");
  }
  {
    ScopedEnv k("KIMI_CODE_HOME", " /k "), c("CODEX_HOME", " /c");
    EXPECT_EQ(kimi::kimi_code_home(), fs::path(" /k "));
    EXPECT_EQ(codex::codex_home_dir(), fs::path(" /c"));
  }
  EXPECT_THROW(cli_config_home("nope"), AppError);
}

// A family's row is all the lookup knows of it: a row registered under a new kind is
// found by that kind, and registering a kind again replaces its row in place.
TEST(Registry, ANewFamilysRowIsFoundByItsKind) {
  FakeHome f;
  constexpr CliFamily kNinth{.kind = "ninth-test",
                             .bin = "ninth",
                             .product = "Ninth",
                             .home = ".ninth",
                             .home_variable = "NINTH_TEST_HOME"};
  EXPECT_THROW(cli_config_home("ninth-test"), AppError);
  const auto before = cli_families();
  register_cli_family(kNinth);
  EXPECT_EQ(cli_config_home("ninth-test"), f.home / ".ninth");
  {
    ScopedEnv v("NINTH_TEST_HOME", "/elsewhere");
    EXPECT_EQ(cli_config_home("ninth-test"), fs::path("/elsewhere"));
  }
  f.place(f.home / ".local" / "bin", "ninth");
  EXPECT_EQ(resolve_cli_binary("ninth-test", std::nullopt), f.home / ".local" / "bin" / "ninth");
  CliFamily moved = kNinth;
  moved.home = ".ninth2";
  register_cli_family(moved);
  EXPECT_EQ(cli_config_home("ninth-test"), f.home / ".ninth2");
  const auto after = cli_families();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back().kind, "ninth-test");
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].kind, before[i].kind);
}

}  // namespace
}  // namespace tw::cli_path
