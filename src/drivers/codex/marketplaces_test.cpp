#include <gtest/gtest.h>

#include <fstream>

#include "base/core/core.h"
#include "drivers/codex/codex.h"
#include "support/testkit.h"

namespace tw::codex {
namespace {

using config_files::TomlDocument;

TEST(CodexMarketplaces, Listing) {
  testkit::TempDir dir("tw-codex-markets");
  testkit::write_file(dir / "a" / ".agents" / "plugins" / "marketplace.json", R"({"interface":{"displayName":"Alpha"}})");
  const std::string text = "Marketplace `a`\nPath: " + (dir / "a" / ".agents" / "plugins" / "marketplace.json").string() +
                           "\nMarketplace `b`\nPath: \\\\?\\" + (dir / "b" / ".agents" / "plugins" / "marketplace.json").string() +
                           "\nMarketplace `c`\nPath: m.json\n";
  TomlDocument config = TomlDocument::parse(R"(
[marketplaces.a]
source = "\\\\?\\/srv/plugins"
source_type = 3
last_updated = "2026-05-01T10:00:00Z"

[marketplaces]
b = { source = "", source_type = "git" }
)");
  auto list = list_codex_marketplaces(text, config);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (MarketplaceEntry{"a", "/srv/plugins", "2026-05-01T10:00:00Z", "Alpha", std::nullopt, true}));
  EXPECT_EQ(list[1], (MarketplaceEntry{"b", (dir / "b").string(), std::nullopt, "", "git", true}));
  EXPECT_EQ(list[2], (MarketplaceEntry{"c", "", std::nullopt, "", std::nullopt, false}));
  EXPECT_EQ(marketplace_entry_to_json(list[2]).dump(),
            R"({"name":"c","source":"","lastUpdated":null,"displayName":"","sourceType":null,"configured":false})");
  // `marketplaces` that is not a section configures nothing.
  EXPECT_FALSE(read_codex_marketplace_config(TomlDocument::parse("marketplaces = { a = {} }"), "a").configured);
  EXPECT_FALSE(read_codex_marketplace_config(TomlDocument::parse("[marketplaces]\na = 1"), "a").configured);
}

TEST(CodexMarketplaces, ArgsRefuseOptions) {
  EXPECT_EQ(codex_marketplace_add_args("/srv/m"), (std::vector<std::string>{"plugin", "marketplace", "add", "/srv/m"}));
  EXPECT_EQ(codex_marketplace_remove_args("mk"), (std::vector<std::string>{"plugin", "marketplace", "remove", "mk"}));
  EXPECT_EQ(codex_marketplace_upgrade_args("mk"), (std::vector<std::string>{"plugin", "marketplace", "upgrade", "mk"}));
  EXPECT_THROW(codex_marketplace_add_args("--upload-pack=touch /tmp/x"), AppError);
  EXPECT_THROW(codex_marketplace_remove_args("-mk"), AppError);
  EXPECT_THROW(codex_marketplace_upgrade_args(""), AppError);
  EXPECT_EQ(curated_clone_args("u", "/t/c"),
            (std::vector<std::string>{"clone", "--depth", "1", "--single-branch", "u", "/t/c"}));
}

TEST(CodexMarketplaces, StaleFolders) {
  testkit::TempDir dir("tw-codex-stale");
  for (const char* d : {"plugins-clone-", "plugins-clone-123", "plugins-backup-x", "plugins-backup", "plugins", "other"}) {
    fs::create_directories(dir / d);
  }
  testkit::write_file(dir / "plugins-clone-file", "a file");
  remove_stale_curated_dirs(dir.path());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other", "plugins", "plugins-backup", "plugins-clone-file"}));
}

// A bare repository reached through a mirror prefix, as a download mirror would serve it.
struct CuratedFixture {
  testkit::TempDir dir{"tw-codex-curated"};
  fs::path home = dir / "home";
  fs::path mirror = dir / "mirror";
  fs::path bare = mirror / "https:" / "github.com" / "openai" / "plugins.git";
  fs::path work = dir / "work";
  fs::path tmp = home / ".tmp";
  // The official host, asked for the commit a mirror must serve: here the same bare
  // repository, reached through git's url rewriting, never the network.
  fs::path gitconfig = dir / "gitconfig";
  std::optional<testkit::ScopedEnv> global_config;

  void official_at(const std::string& url) {
    testkit::write_file(gitconfig, "[url \"" + url + "\"]\n\tinsteadOf = https://github.com/openai/plugins.git\n");
  }

  CuratedFixture() {
    official_at("file://" + bare.string());
    global_config.emplace("GIT_CONFIG_GLOBAL", gitconfig.string());
    fs::create_directories(bare);
    testkit::git(bare, {"init", "-q", "--bare", "-b", "main"});
    fs::create_directories(work);
    testkit::git(work, {"init", "-q", "-b", "main"});
    commit("v1");
  }
  std::string commit(const std::string& content) {
    testkit::write_file(work / ".agents" / "plugins" / "marketplace.json", R"({"name":")" + content + R"("})");
    testkit::git(work, {"add", "-A"});
    testkit::git(work, {"commit", "-q", "-m", content});
    testkit::git(work, {"push", "-q", bare.string(), "main"});
    std::string rev = testkit::git(work, {"rev-parse", "HEAD"});
    return rev.substr(0, rev.find('\n'));
  }
  CuratedSyncOptions options() const {
    CuratedSyncOptions o;
    o.git = "git";
    o.mirror_prefix = "file://" + mirror.string() + "/";
    o.codex_home = home;
    o.clone_timeout = std::chrono::seconds(60);
    return o;
  }
  std::string checkout() const { return testkit::read_file(tmp / "plugins" / ".agents" / "plugins" / "marketplace.json"); }
};

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.text();
  }
  return "";
}

TEST(CuratedSync, SwapsInAndRecordsTheCommit) {
  CuratedFixture f;
  fs::create_directories(f.tmp / "plugins-clone-old");
  fs::create_directories(f.tmp / "plugins-backup");
  sync_curated_codex_plugins(f.options());
  EXPECT_EQ(f.checkout(), R"({"name":"v1"})");
  std::string rev1 = testkit::read_file(f.tmp / "plugins.sha");
  EXPECT_EQ(rev1.size(), 41u);
  EXPECT_EQ(rev1.back(), '\n');
  EXPECT_FALSE(fs::exists(f.tmp / "plugins-clone-old"));
  EXPECT_TRUE(fs::exists(f.tmp / "plugins-backup"));
  EXPECT_FALSE(fs::exists(f.tmp / ".tarnwheel-curated-clone"));

  std::string rev2 = f.commit("v2");
  sync_curated_codex_plugins(f.options());
  EXPECT_EQ(f.checkout(), R"({"name":"v2"})");
  EXPECT_EQ(testkit::read_file(f.tmp / "plugins.sha"), rev2 + "\n");
  EXPECT_FALSE(fs::exists(f.tmp / ".tarnwheel-curated-old"));

  // The repository URL is a setting: here the bare repository itself, without a prefix.
  f.commit("v3");
  CuratedSyncOptions direct = f.options();
  direct.mirror_prefix.reset();
  direct.repo_url = "file://" + f.bare.string();
  sync_curated_codex_plugins(direct);
  EXPECT_EQ(f.checkout(), R"({"name":"v3"})");
}

TEST(CuratedSync, FailuresKeepThePreviousCheckout) {
  CuratedFixture f;
  sync_curated_codex_plugins(f.options());
  const std::string sha = testkit::read_file(f.tmp / "plugins.sha");
  f.commit("v2");

  struct Case {
    const char* name;
    std::function<void(CuratedSyncOptions&)> setup;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"clone fails",
       [&](CuratedSyncOptions& o) {
         o.mirror_prefix.reset();
         o.repo_url = "file://" + (f.mirror / "missing" / "plugins.git").string();
       },
       "克隆 openai/plugins 失败: Cloning into"},
      {"git does not start", [&](CuratedSyncOptions& o) { o.git = f.dir / "no-git"; }, "启动 git 失败: "},
      {"clone cannot be moved in",
       [&](CuratedSyncOptions& o) {
         o.rename = [](const fs::path& from, const fs::path& to, std::error_code& ec) {
           if (from.filename() == ".tarnwheel-curated-clone") {
             ec = std::make_error_code(std::errc::permission_denied);
             return;
           }
           fs::rename(from, to, ec);
         };
       },
       "放置 " + (f.tmp / "plugins").string() + " 失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CuratedSyncOptions o = f.options();
    c.setup(o);
    std::string error = error_text([&] { sync_curated_codex_plugins(o); });
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    EXPECT_EQ(f.checkout(), R"({"name":"v1"})");
    EXPECT_EQ(testkit::read_file(f.tmp / "plugins.sha"), sha);
    EXPECT_FALSE(fs::exists(f.tmp / ".tarnwheel-curated-old"));
    if (c.name == std::string("clone fails")) {
      EXPECT_NE(error.find("does not appear to be a git repository"), std::string::npos);
      EXPECT_FALSE(fs::exists(f.tmp / ".tarnwheel-curated-clone"));
    }
  }
  // The next sync starts afresh and lands.
  sync_curated_codex_plugins(f.options());
  EXPECT_EQ(f.checkout(), R"({"name":"v2"})");
  EXPECT_FALSE(fs::exists(f.tmp / ".tarnwheel-curated-clone"));
}

TEST(CuratedSync, NoRevisionKeepsTheOldShaFile) {
  CuratedFixture f;
  testkit::write_file(f.tmp / "plugins.sha", "old\n");
  // A git that clones but answers rev-parse with nothing.
  const fs::path wrapper = f.dir / "quiet-git";
  testkit::write_file(wrapper, "#!/bin/sh\nif [ \"$1\" = -C ]; then exit 0; fi\nexec git \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  CuratedSyncOptions o = f.options();
  o.git = wrapper;
  // Straight from the repository: a mirror's copy without a known commit is not installed.
  o.mirror_prefix.reset();
  o.repo_url = "file://" + f.bare.string();
  sync_curated_codex_plugins(o);
  EXPECT_EQ(f.checkout(), R"({"name":"v1"})");
  EXPECT_EQ(testkit::read_file(f.tmp / "plugins.sha"), "old\n");
}

TEST(CuratedSync, SwapRetriesALockedTarget) {
  testkit::TempDir dir("tw-codex-swap");
  testkit::write_file(dir / "clone" / "f", "new");
  testkit::write_file(dir / "target" / "f", "old");
  int attempts = 0;
  auto locked = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (from == dir / "target") {
      ++attempts;
      ec = std::make_error_code(std::errc::device_or_resource_busy);
      return;
    }
    fs::rename(from, to, ec);
  };
  std::string error = error_text([&] { swap_curated_clone(dir / "clone", dir / "target", dir / "old", locked, std::chrono::milliseconds(1)); });
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(error, "目录被占用,换入失败: " + std::make_error_code(std::errc::device_or_resource_busy).message() +
                       "。请关闭占用 codex 的进程后重试");
  EXPECT_EQ(testkit::read_file(dir / "target" / "f"), "old");
  EXPECT_EQ(testkit::read_file(dir / "clone" / "f"), "new");

  // A lock that clears on the third attempt: the swap goes through.
  attempts = 0;
  auto busy_twice = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (from == dir / "target" && ++attempts < 3) {
      ec = std::make_error_code(std::errc::device_or_resource_busy);
      return;
    }
    fs::rename(from, to, ec);
  };
  swap_curated_clone(dir / "clone", dir / "target", dir / "old", busy_twice, std::chrono::milliseconds(1));
  EXPECT_EQ(testkit::read_file(dir / "target" / "f"), "new");
  EXPECT_FALSE(fs::exists(dir / "old"));
  EXPECT_FALSE(fs::exists(dir / "clone"));
}

TEST(CuratedSync, AHangingCloneIsKilledWithItsGroup) {
  CuratedFixture f;
  const fs::path pid_file = f.dir / "child.pid";
  const fs::path fake_git = f.dir / "slow-git";
  testkit::write_file(fake_git, "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  fs::permissions(fake_git, fs::perms::owner_all);
  CuratedSyncOptions o = f.options();
  o.git = fake_git;
  o.mirror_prefix.reset();
  o.clone_timeout = std::chrono::milliseconds(300);
  std::string error = error_text([&] { sync_curated_codex_plugins(o); });
  EXPECT_EQ(error.rfind("克隆 openai/plugins 失败: git clone 超过 1 秒未完成", 0), 0u) << error;
  ASSERT_TRUE(testkit::eventually([&] { return !testkit::read_file(pid_file).empty(); }));
  EXPECT_TRUE(testkit::gone_within(std::stoi(testkit::read_file(pid_file))));
}

// What a mirror serves is installed only when it is the commit the official host names.
TEST(CuratedSync, AMirrorMustServeTheOfficialCommit) {
  CuratedFixture f;
  sync_curated_codex_plugins(f.options());
  const std::string sha = testkit::read_file(f.tmp / "plugins.sha");
  // The official repository moves on; the mirror still serves v1 (an older or forged copy).
  fs::path official = f.dir / "official.git";
  testkit::git(f.dir.path(), {"clone", "-q", "--bare", f.bare.string(), official.string()});
  testkit::git(f.work, {"commit", "-q", "--allow-empty", "-m", "v2"});
  testkit::git(f.work, {"push", "-q", official.string(), "main"});
  std::string official_rev = testkit::git(f.work, {"rev-parse", "HEAD"});
  official_rev.resize(40);
  f.official_at("file://" + official.string());
  std::string error = error_text([&] { sync_curated_codex_plugins(f.options()); });
  EXPECT_EQ(error.rfind("镜像下载的 openai/plugins 与官方仓库的提交不一致，未安装: 镜像 ", 0), 0u) << error;
  EXPECT_NE(error.find("官方 " + official_rev), std::string::npos) << error;
  EXPECT_EQ(testkit::read_file(f.tmp / "plugins.sha"), sha);
  EXPECT_EQ(f.checkout(), R"({"name":"v1"})");
  EXPECT_FALSE(fs::exists(f.tmp / ".tarnwheel-curated-clone"));

  // Without an answer from the official host nothing is fetched from the mirror at all.
  f.official_at("file://" + (f.dir / "unreachable.git").string());
  f.commit("v3");
  error = error_text([&] { sync_curated_codex_plugins(f.options()); });
  EXPECT_EQ(error.rfind("无法从官方仓库取得 openai/plugins 的提交摘要，未经校验的镜像内容不安装: ", 0), 0u) << error;
  EXPECT_EQ(f.checkout(), R"({"name":"v1"})");
  EXPECT_FALSE(fs::exists(f.tmp / ".tarnwheel-curated-clone"));

  // The mirror and the official host agree again: it lands.
  f.official_at("file://" + f.bare.string());
  sync_curated_codex_plugins(f.options());
  EXPECT_EQ(f.checkout(), R"({"name":"v3"})");
}

}  // namespace
}  // namespace tw::codex
