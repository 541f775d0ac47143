#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"
#include "platform/folders.h"
#include "support/family_rows.h"
#include "support/file_server.h"
#include "support/testkit.h"

namespace tw::deps {
namespace {

using Json = nlohmann::json;
using testkit::FileServer;

// The families' CLIs, as the program's start registers them.
[[maybe_unused]] const bool kFamilies = (testkit::register_family_dependencies(), true);

// Pi's entry with `redeploy` in place of writing its bridge, Pi's own again when it goes.
struct PiRedeploy {
  explicit PiRedeploy(std::function<void(const fs::path&)> redeploy) {
    cli_path::CliDependency entry = pi;
    entry.redeploy = std::move(redeploy);
    register_cli_dependency(std::move(entry));
  }
  ~PiRedeploy() { register_cli_dependency(pi); }
  PiRedeploy(const PiRedeploy&) = delete;
  PiRedeploy& operator=(const PiRedeploy&) = delete;
  const cli_path::CliDependency pi = *cli_dependency("pi");
};

void install_release_of(EventSink& events, std::string_view id, const ReleaseContext& ctx) {
  install_from_release(events, id, ctx, *cli_dependency(id)->release);
}

std::vector<Json> events_of(testkit::RecordingSink& sink, const std::string& id) {
  std::vector<Json> out;
  for (const auto& e : sink.snapshot()) {
    if (e.name == "dep/install/" + id) out.push_back(e.payload);
  }
  return out;
}

// Phases with their lines, percent events left out: what the log of a card shows.
std::vector<std::string> steps(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.contains("percent")) continue;
    std::string s = e["phase"].get<std::string>();
    if (e.contains("line")) s += " " + e["line"].get<std::string>();
    if (e.contains("error")) s += " ! " + e["error"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Tables

TEST(ReleaseTables, ClaudeAssetNames) {
  struct Case {
    const char* os;
    const char* arch;
    const char* asset;
    const char* exe;
  };
  const Case cases[] = {
      {"windows", "aarch64", "claude-win32-arm64.zip", "claude.exe"},
      {"windows", "x86_64", "claude-win32-x64.zip", "claude.exe"},
      {"macos", "aarch64", "claude-darwin-arm64.tar.gz", "claude"},
      {"linux", "x86_64", "claude-linux-x64.tar.gz", "claude"},
      {"linux", "aarch64", "claude-linux-arm64.tar.gz", "claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + "/" + c.arch);
    cli_path::ReleaseAssetName a =
        cli_dependency("claude")->release->checksummed_asset(c.os, c.arch);
    EXPECT_EQ(a.asset, c.asset);
    EXPECT_EQ(a.member, c.exe);
  }
}

TEST(ReleaseTables, ShaForAsset) {
  const std::string a(64, 'a'), b(64, 'B');
  const std::string sums = a + "  claude-linux-x64.tar.gz\r\n" + "onlyonefield\n" + "\n" + b + " claude-win32-x64.zip\n" +
                           std::string(64, 'c') + "  claude-linux-x64.tar.gz\n";
  EXPECT_EQ(sha_for_asset(sums, "claude-linux-x64.tar.gz"), a);
  EXPECT_EQ(sha_for_asset(sums, "claude-win32-x64.zip"), std::string(64, 'b'));
  EXPECT_EQ(sha_for_asset(sums, "claude-linux-x64"), std::nullopt);
  EXPECT_EQ(sha_for_asset(sums, "onlyonefield"), std::nullopt);
  EXPECT_EQ(sha_for_asset("", "x"), std::nullopt);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ReleaseTables, ListingDigests) {
  Json listing = {{"assets",
                   {{{"name", "a.tar.gz"}, {"digest", "sha256:" + std::string(64, 'A')}},
                    {{"name", "b.tar.gz"}},
                    {{"name", "c.tar.gz"}, {"digest", "sha1:abc"}},
                    {{"name", "d.tar.gz"}, {"digest", "sha256:xyz"}}}}};
  EXPECT_EQ(listing_digest(listing, "a.tar.gz"), std::string(64, 'a'));
  for (const char* n : {"b.tar.gz", "c.tar.gz", "d.tar.gz", "missing"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(listing_digest(listing, n), std::nullopt);
  }
  EXPECT_EQ(listing_digest(Json{{"message", "API rate limit exceeded"}}, "a.tar.gz"), std::nullopt);
  EXPECT_EQ(listing_digest(Json::array(), "a.tar.gz"), std::nullopt);
}

TEST(InstallTables, Plans) {
  struct Case {
    const char* id;
    ScriptPlan windows, macos, linux;
  };
  using P = ScriptPlan;
  const Case cases[] = {
      {"git", P::kPortableGit, P::kXcodeSelect, P::kUnsupported},
      {"opencode", P::kUnsupported, P::kScript, P::kScript},
      {"uv", P::kScript, P::kScript, P::kScript},
      {"claude", P::kScript, P::kScript, P::kScript},
      {"hermes", P::kScript, P::kScript, P::kScript},
      {"dsh", P::kScript, P::kScript, P::kScript},
      {"kimi", P::kUnsupported, P::kUnsupported, P::kUnsupported},
      {"nope", P::kUnsupported, P::kUnsupported, P::kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(script_install_plan(c.id, "windows"), c.windows);
    EXPECT_EQ(script_install_plan(c.id, "macos"), c.macos);
    EXPECT_EQ(script_install_plan(c.id, "linux"), c.linux);
  }
}

TEST(InstallTables, Commands) {
  const std::string kCurl = "set -o pipefail; curl -fsSL --url \"$1\" | ";
  Deployment d;
  d.script_hosts = {{"uv", "https://astral.sh"}, {"hermes", "https://h.example"}, {"opencode", "https://o.example"},
                    {"pnpm", "https://get.pnpm.io"}};
  d.npm_packages = {{"pi", "@earendil-works/pi-coding-agent"}};
  struct Case {
    const char* id;
    const char* os;
    std::optional<InstallCommand> want;
  };
  const Case cases[] = {
      {"uv", "linux", InstallCommand{"bash", {"-c", kCurl + "sh", "bash", "https://astral.sh/uv/install.sh"}}},
      {"uv", "windows", InstallCommand{"pwsh", {"-NoProfile", "-Command", "irm https://astral.sh/uv/install.ps1 | iex"}}},
      {"pnpm", "linux", InstallCommand{"bash", {"-c", kCurl + "sh -", "bash", "https://get.pnpm.io/install.sh"}}},
      {"hermes", "linux",
       InstallCommand{"bash",
                      {"-c", kCurl + "bash -s -- --non-interactive --skip-setup --skip-browser", "bash",
                       "https://h.example/install.sh"}}},
      {"hermes", "windows",
       InstallCommand{"pwsh",
                      {"-NoProfile", "-Command",
                       "& ([scriptblock]::Create((irm https://h.example/install.ps1))) -NonInteractive -SkipSetup"}}},
      {"opencode", "windows", std::nullopt},
      {"opencode", "macos", InstallCommand{"bash", {"-c", kCurl + "bash", "bash", "https://o.example/install"}}},
      {"pi", "linux", InstallCommand{"npm", {"install", "-g", "--ignore-scripts", "@earendil-works/pi-coding-agent"}}},
      {"pi", "windows",
       InstallCommand{"cmd", {"/C", "npm", "install", "-g", "--ignore-scripts", "@earendil-works/pi-coding-agent"}}},
      {"dsh", "linux", std::nullopt},  // this deployment names no package for it
      {"kimi", "linux", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " on " + c.os);
    EXPECT_EQ(install_command(c.id, c.os, d), c.want);
  }
}

// A script host from deployment.json is an address or nothing: shell or PowerShell text in
// it is refused before any command is built.
TEST(InstallTables, ScriptHostsAreOnlyAddresses) {
  struct Case {
    const char* host;
    bool plain;
  };
  const Case cases[] = {
      {"https://astral.sh", true},
      {"http://127.0.0.1:8080", true},
      {"https://mirror.example/cli/v2_x", true},
      {"https://a.example;touch /tmp/x", false},
      {"https://a.example$(id)", false},
      {"https://a.example/`id`", false},
      {"https://a.example/x y", false},
      {"https://a.example/'x'", false},
      {"https://a.example|sh", false},
      {"https://a.example/?q=1&r=2", false},
      {"https://-a.example", false},
      {"https://", false},
      {"ftp://a.example", false},
      {"--output=/tmp/x", false},
      {"", false},
      {"https://a.example:99999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_plain_script_host(c.host), c.plain);
    Deployment d;
    d.script_hosts = {{"bun", c.host}};
    for (const char* os : {"linux", "windows"}) {
      if (c.plain) {
        EXPECT_TRUE(install_command("bun", os, d).has_value());
      } else {
        EXPECT_THROW(install_command("bun", os, d), AppError);
      }
    }
  }
}

TEST(InstallTables, InstallerKinds) {
  const InstallSource official{}, direct{InstallSourceMode::kGithubDirect, std::nullopt},
      mirror{InstallSourceMode::kGithubMirror, "https://m/"};
  EXPECT_EQ(installer_kind("claude", official), InstallerKind::kScript);
  EXPECT_EQ(installer_kind("claude", direct), InstallerKind::kRelease);
  EXPECT_EQ(installer_kind("codex", mirror), InstallerKind::kRelease);
  EXPECT_EQ(installer_kind("opencode", direct), InstallerKind::kRelease);
  EXPECT_EQ(installer_kind("git", mirror), InstallerKind::kScript);
  EXPECT_EQ(effective_install_source("windows", {InstallSourceMode::kOfficial, "https://m/"}), direct);
  EXPECT_EQ(effective_install_source("linux", official), official);
  EXPECT_EQ(effective_install_source("windows", mirror), mirror);
}

TEST(PortableGit, ChoosingTheAsset) {
  auto a = [](std::string name) { return ReleaseAsset{name, "https://dl/" + name, std::nullopt}; };
  std::vector<ReleaseAsset> both = {a("Git-2.50.0-64-bit.exe"), a("PortableGit-2.50.0-64-bit.7z.exe"),
                                    a("PortableGit-2.50.0-arm64.7z.exe")};
  EXPECT_EQ(choose_portable_git_asset(both, "arm64")->name, "PortableGit-2.50.0-arm64.7z.exe");
  std::vector<ReleaseAsset> no_arm = {a("PortableGit-2.50.0-64-bit.7z.exe")};
  EXPECT_EQ(choose_portable_git_asset(no_arm, "arm64")->name, "PortableGit-2.50.0-64-bit.7z.exe");
  EXPECT_FALSE(choose_portable_git_asset({a("PortableGit-2.50.0-64-bit.tar.bz2")}, "arm64"));
  EXPECT_FALSE(choose_portable_git_asset({a("PortableGit-2.50.0-64-bit.7z.exe")}, "x86"));

  EXPECT_FALSE(release_asset_from_json(Json{{"name", "x"}}));
  EXPECT_FALSE(release_asset_from_json(Json{{"name", 1}, {"browser_download_url", "u"}}));
  auto parsed = release_asset_from_json(Json{{"name", "x"}, {"browser_download_url", "u"}, {"digest", "sha256:" + std::string(64, 'F')}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->digest, std::string(64, 'f'));
}

TEST(PortableGit, UrlFromTheListingOrTheFallback) {
  FileServer server;
  Deployment d;
  d.github_download_base = "https://github.example";
  d.github_api_base = server.url("");
  d.portable_git_sha256 = std::string(64, '1');
  const std::string fallback = "https://github.example" + std::string(kPortableGitFallbackPath);
  // No listing: the fallback with the deployment's digest.
  PortableGitSource none = portable_git_url(std::nullopt, std::nullopt, d);
  EXPECT_EQ(none.url, fallback);
  EXPECT_EQ(none.sha256, d.portable_git_sha256);
  // A mirror never asks the API.
  size_t asked = server.seen().size();
  EXPECT_EQ(portable_git_url(std::nullopt, "https://m.example/", d).url, "https://m.example/" + fallback);
  EXPECT_EQ(server.seen().size(), asked);
  // A listing with an asset of this machine's architecture, and its digest.
  std::string tag = arch_name() == "aarch64" ? "arm64" : "64-bit";
  Json listing = {{"assets",
                   {{{"name", "PortableGit-2.60.0-" + tag + ".7z.exe"},
                     {"browser_download_url", "https://dl.example/pg.7z.exe"},
                     {"digest", "sha256:" + std::string(64, '2')}}}}};
  server.set("/repos/git-for-windows/git/releases/latest", {.body = listing.dump()});
  PortableGitSource listed = portable_git_url(std::nullopt, std::nullopt, d);
  EXPECT_EQ(listed.url, "https://dl.example/pg.7z.exe");
  EXPECT_EQ(listed.sha256, std::string(64, '2'));
  // An error document without assets: the fallback, silently.
  server.set("/repos/git-for-windows/git/releases/latest", {.status = 403, .reason = "Forbidden", .body = R"({"message":"rate limit"})"});
  EXPECT_EQ(portable_git_url(std::nullopt, std::nullopt, d).url, fallback);
}

TEST(PortableGit, RunsOnlyAVerifiedArchive) {
  testkit::TempDir dir("tw-deps-pgit");
  // A verified install puts its folder on the user's PATH through their shell profile: the
  // test's own home takes it, never the developer's.
  fs::create_directories(dir / "home");
  testkit::ScopedEnv home("HOME", (dir / "home").string());
  testkit::ScopedEnv shell("SHELL", "/bin/sh");
  FileServer server;
  // A stand-in for the self-extractor: it records its arguments and exits with the code
  // the test chose.
  const std::string extractor = "#!/bin/sh\necho \"$@\" > '" + (dir / "args").string() + "'\nexit ${PG_EXIT:-0}\n";
  server.set("/mirror/" + server.url(std::string(kPortableGitFallbackPath)), {.body = extractor});
  Deployment d;
  d.github_download_base = server.url("");
  d.github_api_base = server.url("/api");
  testkit::RecordingSink sink;
  const fs::path temp = dir / "PortableGit.7z.exe";
  auto run = [&](std::optional<std::string> sha) {
    d.portable_git_sha256 = sha;
    try {
      install_portable_git(sink, "git", std::nullopt, dir / "deps", server.url("/mirror/"), d, temp);
      return std::string("ok");
    } catch (const AppError& e) {
      return e.text();
    }
  };
  EXPECT_EQ(run(std::nullopt), "PortableGit 缺少可信的校验和，已拒绝运行");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(run(std::string(64, '0')).starts_with("PortableGit 校验失败：期望 " + std::string(64, '0')));
  EXPECT_FALSE(fs::exists(dir / "args"));
  EXPECT_EQ(run(sha256_hex(extractor)), "ok");
  EXPECT_EQ(testkit::read_file(dir / "args"), "-y -o" + (dir / "deps" / "git").string() + "\n");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_NE(testkit::read_file(dir / "home" / ".profile").find((dir / "deps" / "git" / "cmd").string()), std::string::npos);
  testkit::ScopedEnv code("PG_EXIT", "2");
  EXPECT_EQ(run(sha256_hex(extractor)), "解压失败，退出码 2");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(Hermes, AcpPackageInTheVenv) {
  testkit::TempDir dir("tw-deps-hermes");
  const fs::path exe = dir / "venv" / "bin" / "hermes";
  testkit::write_file(exe, "");
  EXPECT_FALSE(hermes::hermes_has_acp(exe));
  fs::create_directories(dir / "venv" / "lib" / "python3.11" / "site-packages" / "other");
  EXPECT_FALSE(hermes::hermes_has_acp(exe));
  fs::create_directories(dir / "venv" / "lib" / "python3.11" / "site-packages" / "acp");
  EXPECT_TRUE(hermes::hermes_has_acp(exe));
  EXPECT_FALSE(hermes::hermes_has_acp("hermes"));
}

// ---------------------------------------------------------------------------------------
// Release installs from a loopback code host

struct Releases : ::testing::Test {
  Releases() {
    fs::create_directories(home.path());
    d.github_download_base = server.url("");
    d.github_api_base = server.url("/api");
    d.release_assets["codex"][arch_name()] = {"codex-test.tar.gz", "codex-test"};
    d.release_assets["opencode"][arch_name()] = {"opencode-test.zip", ""};
  }
  std::string archive(const std::string& script) {
    fs::path out = root / "a.bin", py = root / "make.py";
    testkit::write_file(py, "import io, sys, tarfile, zipfile\nout = sys.argv[1]\n" + script);
    EXPECT_EQ(std::system(("python3 '" + py.string() + "' '" + out.string() + "'").c_str()), 0);
    return testkit::read_file(out);
  }
  std::string tar_gz(const std::string& member, const std::string& data) {
    return archive("t = tarfile.open(out, 'w:gz')\ninfo = tarfile.TarInfo('dist/" + member + "')\ndata = b'" + data +
                   "'\ninfo.size = len(data)\nt.addfile(info, io.BytesIO(data))\nt.close()\n");
  }
  void list(const std::string& repo, const std::string& asset, const std::string& digest) {
    Json listing = {{"assets", {{{"name", asset}, {"digest", "sha256:" + digest}}}}};
    server.set("/api/repos/" + repo + "/releases/latest", {.body = listing.dump()});
  }
  ReleaseContext ctx(std::optional<std::string> prefix = std::nullopt) {
    ReleaseContext c{std::nullopt, prefix, d};
    c.os = "linux";
    return c;
  }
  fs::path bin() { return home / ".local" / "bin"; }

  testkit::TempDir root{"tw-deps-rel"};
  testkit::TempDir home{"tw-deps-relhome"};
  testkit::ScopedEnv home_env{"HOME", home.path().string()};
  testkit::ScopedEnv shell_env{"SHELL", "/bin/bash"};
  FileServer server;
  Deployment d;
  testkit::RecordingSink sink;
};

TEST_F(Releases, CodexDirectAndThroughAMirror) {
  std::string asset = tar_gz("codex-test", "CODEX-BINARY");
  list("openai/codex", "codex-test.tar.gz", sha256_hex(asset));
  server.set("/openai/codex/releases/latest/download/codex-test.tar.gz", {.body = asset});
  install_release_of(sink, "codex", ctx());
  EXPECT_EQ(steps(events_of(sink, "codex")),
            (std::vector<std::string>{"downloading 从 GitHub Releases 下载 Codex…", "downloading", "extracting",
                                      "running 安装到 ~/.local/bin …", "running 配置 PATH …", "done"}));
  EXPECT_EQ(testkit::read_file(bin() / "codex"), "CODEX-BINARY");
  EXPECT_EQ(testkit::mode_of(bin() / "codex") & 0777, 0755u);
  EXPECT_NE(testkit::read_file(home / ".profile").find(".local/bin"), std::string::npos);

  // Through a mirror: the asset comes from the prefix followed by the whole code-host URL,
  // the digest from the code host's own listing.
  sink.clear();
  std::string newer = tar_gz("codex-test", "CODEX-2");
  list("openai/codex", "codex-test.tar.gz", sha256_hex(newer));
  const std::string mirrored = "/m/" + server.url("/openai/codex/releases/latest/download/codex-test.tar.gz");
  server.set(mirrored, {.body = newer});
  install_release_of(sink, "codex", ctx(server.url("/m/")));
  EXPECT_EQ(steps(events_of(sink, "codex")).back(), "done");
  EXPECT_EQ(testkit::read_file(bin() / "codex"), "CODEX-2");
  bool via_mirror = false;
  for (const auto& s : server.seen()) via_mirror |= s.target == mirrored;
  EXPECT_TRUE(via_mirror);
}

TEST_F(Releases, TamperedOrUnlistedAssetsArePlacedNowhere) {
  std::string asset = tar_gz("codex-test", "CODEX-BINARY");
  server.set("/openai/codex/releases/latest/download/codex-test.tar.gz", {.body = asset});
  list("openai/codex", "codex-test.tar.gz", std::string(64, 'e'));
  install_release_of(sink, "codex", ctx());
  Json last = events_of(sink, "codex").back();
  EXPECT_EQ(last["phase"], "failed");
  EXPECT_EQ(last["error"], "SHA256 校验失败：期望 " + std::string(64, 'e') + "，实得 " + sha256_hex(asset));
  EXPECT_FALSE(fs::exists(bin() / "codex"));

  sink.clear();
  server.set("/api/repos/openai/codex/releases/latest", {.body = R"({"assets":[{"name":"codex-test.tar.gz"}]})"});
  install_release_of(sink, "codex", ctx());
  EXPECT_EQ(events_of(sink, "codex").back()["error"], "发布列表没有 codex-test.tar.gz 的 sha256 校验和，已拒绝安装");
  EXPECT_FALSE(fs::exists(bin() / "codex"));
}

TEST_F(Releases, OpencodeZipTakesItsFirstFile) {
  std::string zip = archive("z = zipfile.ZipFile(out, 'w')\nz.writestr('bin/', '')\nz.writestr('bin/opencode', 'OC')\nz.close()\n");
  list("sst/opencode", "opencode-test.zip", sha256_hex(zip));
  server.set("/sst/opencode/releases/latest/download/opencode-test.zip", {.body = zip});
  install_release_of(sink, "opencode", ctx());
  EXPECT_EQ(events_of(sink, "opencode").back()["phase"], "done");
  EXPECT_EQ(testkit::read_file(bin() / "opencode"), "OC");
}

TEST_F(Releases, ClaudeChecksumsComeFromTheCodeHost) {
  cli_path::ReleaseAssetName a = claude::claude_release_asset("linux", arch_name());
  std::string asset = tar_gz("claude", "CLAUDE-BINARY");
  std::string upper = sha256_hex(asset);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server.set("/anthropics/claude-code/releases/latest/download/SHASUMS256.txt",
             {.body = std::string(64, '0') + "  other.zip\r\n" + upper + "  " + a.asset + "\r\n"});
  const std::string mirrored =
      "/m/" + server.url("/anthropics/claude-code/releases/latest/download/" + a.asset);
  server.set(mirrored, {.body = asset});
  testkit::write_file(home / ".claude.json", "{\n  \"zeta\": 1,\n  \"alpha\": {\"b\": 2, \"a\": 1}\n}\n");
  fs::permissions(home / ".claude.json", fs::perms::owner_read | fs::perms::owner_write);

  install_release_of(sink, "claude", ctx(server.url("/m/")));
  EXPECT_EQ(steps(events_of(sink, "claude")),
            (std::vector<std::string>{"downloading 获取校验和…", "downloading", "extracting", "running 安装到 ~/.local/bin …",
                                      "running 配置 PATH …", "running 初始化 ~/.claude.json …", "done"}));
  EXPECT_EQ(testkit::read_file(bin() / "claude"), "CLAUDE-BINARY");
  // The checksum list was asked of the code host, not of the mirror.
  for (const auto& s : server.seen()) EXPECT_FALSE(s.target.starts_with("/m/") && s.target.ends_with("SHASUMS256.txt"));
  // Claude's own file: its keys in their order, its mode, the flag added.
  EXPECT_EQ(testkit::read_file(home / ".claude.json"),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\"b\": 2, \"a\": 1},\n  \"hasCompletedOnboarding\": true\n}\n");
  EXPECT_EQ(testkit::mode_of(home / ".claude.json") & 0777, 0600u);
}

TEST_F(Releases, ClaudeFailuresAndOnboardingEdges) {
  cli_path::ReleaseAssetName a = claude::claude_release_asset("linux", arch_name());
  server.set("/anthropics/claude-code/releases/latest/download/SHASUMS256.txt", {.body = std::string(64, '0') + "  other.zip\n"});
  install_release_of(sink, "claude", ctx());
  EXPECT_EQ(events_of(sink, "claude").back()["error"], "SHASUMS 缺资产 " + a.asset);
  for (const auto& s : server.seen())
    EXPECT_FALSE(s.target.ends_with(a.asset)) << "the asset is never fetched";

  sink.clear();
  server.set("/anthropics/claude-code/releases/latest/download/SHASUMS256.txt", {.status = 404, .reason = "Not Found"});
  install_release_of(sink, "claude", ctx());
  EXPECT_EQ(events_of(sink, "claude").back()["error"], "获取 SHASUMS 失败: HTTP 404 Not Found");

  // Onboarding: invalid JSON and an array are left as they are, and the install still ends done.
  std::string asset = tar_gz("claude", "C");
  server.set("/anthropics/claude-code/releases/latest/download/SHASUMS256.txt",
             {.body = sha256_hex(asset) + "  " + a.asset + "\n"});
  server.set("/anthropics/claude-code/releases/latest/download/" + a.asset, {.body = asset});
  for (const char* text : {"{not json", "[1, 2]"}) {
    SCOPED_TRACE(text);
    sink.clear();
    testkit::write_file(home / ".claude.json", text);
    install_release_of(sink, "claude", ctx());
    auto s = steps(events_of(sink, "claude"));
    ASSERT_GE(s.size(), 2u);
    EXPECT_TRUE(s[s.size() - 2].starts_with("running ⚠ onboarding 初始化跳过：读取 ~/.claude.json 失败: ")) << s[s.size() - 2];
    EXPECT_EQ(s.back(), "done");
    EXPECT_EQ(testkit::read_file(home / ".claude.json"), text);
  }
  for (const char* text : {"", "  \n"}) {
    testkit::write_file(home / ".claude.json", text);
    claude::mark_claude_onboarded();
    EXPECT_EQ(testkit::read_file(home / ".claude.json"), "{\n  \"hasCompletedOnboarding\": true\n}");
  }
  fs::remove(home / ".claude.json");
  claude::mark_claude_onboarded();
  EXPECT_EQ(Json::parse(testkit::read_file(home / ".claude.json")), (Json{{"hasCompletedOnboarding", true}}));
}

// ---------------------------------------------------------------------------------------
// Script installs with real bash and curl against a loopback script host

struct Scripts : ::testing::Test {
  Scripts() {
    fs::create_directories(home.path());
    fs::create_directories(bin);
    d.script_hosts = {{"uv", server.url("")}, {"bun", server.url("")}};
  }
  testkit::TempDir root{"tw-deps-script"};
  testkit::TempDir home{"tw-deps-scripthome"};
  fs::path bin = root / "bin";
  testkit::ScopedEnv home_env{"HOME", home.path().string()};
  testkit::ScopedEnv path_env{"PATH", bin.string() + ":/usr/bin:/bin"};
  FileServer server;
  Deployment d;
  testkit::RecordingSink sink;
};

TEST_F(Scripts, OfficialScriptRunsWithTheDependencysProxy) {
  const std::string script = "echo installing uv\necho \"proxy=[$https_proxy] no=[$NO_PROXY]\"\n"
                             "printf '#!/bin/sh\\necho uv 0.8.1\\n' > '" + (bin / "uv").string() + "'\nchmod +x '" +
                             (bin / "uv").string() + "'\n";
  server.set("/uv/install.sh", {.body = script});
  install_with_script(sink, "uv", ProxyEnv{"http://proxy.example:3128", "corp"}, root / "deps", std::nullopt, d);
  EXPECT_EQ(steps(events_of(sink, "uv")),
            (std::vector<std::string>{"running 正在运行官方安装脚本…", "running installing uv",
                                      "running proxy=[http://proxy.example:3128] no=[localhost,127.0.0.1,::1,corp]", "done"}));
  EXPECT_TRUE(fs::exists(bin / "uv"));

  sink.clear();
  fs::remove(bin / "uv");
  install_with_script(sink, "uv", std::nullopt, root / "deps", std::nullopt, d);
  EXPECT_EQ(steps(events_of(sink, "uv"))[2], "running proxy=[] no=[]") << "direct: no proxy variables";
}

// g++ 12 takes the std::optional members of this table for uninitialized where the table
// is destroyed (GCC bug 80635, a false positive of -Wmaybe-uninitialized at -O2).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// This program's own environment carries proxies, in several letter cases and for other
// tools as well: a direct choice hands the script none of them, the system choice the one
// detected from them, a custom one its own.
TEST_F(Scripts, TheScriptsProxyVariablesFollowTheChoiceOverInheritedOnes) {
  const std::pair<const char*, const char*> inherited[] = {
      {"http_proxy", "http://inherited:1"}, {"HTTPS_PROXY", "http://inherited:2"}, {"ALL_PROXY", "socks5://inherited:3"},
      {"no_proxy", "corp.lan"},             {"Ftp_Proxy", "http://inherited:4"},  {"npm_config_https_proxy", "http://inherited:5"}};
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env;
  for (const auto& [k, v] : inherited) env.push_back(std::make_unique<testkit::ScopedEnv>(k, v));
  const std::string script = "env | grep -i '_proxy=' | LC_ALL=C sort\n"
                             "printf '#!/bin/sh\\necho uv 0.8.1\\n' > '" + (bin / "uv").string() + "'\nchmod +x '" +
                             (bin / "uv").string() + "'\n";
  server.set("/uv/install.sh", {.body = script});
  const std::optional<ProxyEnv> detected =
      detect_system_proxy(nullptr, [](const char* name) { return platform::env_var(name); });
  ASSERT_EQ(detected, (ProxyEnv{"http://inherited:2", std::nullopt}));
  auto all = [](const std::string& url, const std::string& no_proxy) {
    return std::vector<std::string>{"ALL_PROXY=" + url,   "Ftp_Proxy=http://inherited:4", "HTTPS_PROXY=" + url,
                                    "HTTP_PROXY=" + url,  "NO_PROXY=" + no_proxy,         "all_proxy=" + url,
                                    "http_proxy=" + url,  "https_proxy=" + url,           "no_proxy=" + no_proxy,
                                    "npm_config_https_proxy=http://inherited:5"};
  };
  struct Case {
    const char* name;
    DependencyProxy choice;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"direct: not one proxy variable", {DependencyProxyMode::kDirect, std::nullopt}, {}},
      {"system: the detected proxy for every scheme", {DependencyProxyMode::kSystem, std::nullopt},
       all("http://inherited:2", "localhost,127.0.0.1,::1")},
      {"custom: the user's proxy", {DependencyProxyMode::kCustom, "http://mine:8"},
       all("http://mine:8", "localhost,127.0.0.1,::1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    fs::remove(bin / "uv");
    install_with_script(sink, "uv", resolve_dependency_proxy(c.choice, detected), root / "deps", std::nullopt, d);
    std::vector<std::string> got;
    for (const std::string& step : steps(events_of(sink, "uv"))) {
      std::string lower = step;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (step.starts_with("running ") && lower.find("_proxy=") != std::string::npos) got.push_back(step.substr(8));
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(steps(events_of(sink, "uv")).back(), "done");
  }
}
#pragma GCC diagnostic pop

TEST_F(Scripts, AFailedCommandCountsOnlyWhenItPutTheToolThere) {
  server.set("/install", {.body = "echo partial\nprintf '#!/bin/sh\\necho bun 1.2.0\\n' > '" + (bin / "bun").string() +
                                  "'\nchmod +x '" + (bin / "bun").string() + "'\necho 'postinstall failed' >&2\nexit 3\n"});
  install_with_script(sink, "bun", std::nullopt, root / "deps", std::nullopt, d);
  auto s = steps(events_of(sink, "bun"));
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], "running 已检出 bun，安装成功");
  EXPECT_EQ(s.back(), "done");

  // The same failure with the same bun already there: the command's own error.
  sink.clear();
  server.set("/install", {.body = "echo 'network down' >&2\nexit 7\n"});
  install_with_script(sink, "bun", std::nullopt, root / "deps", std::nullopt, d);
  EXPECT_EQ(events_of(sink, "bun").back()["error"], "network down\n");
}

// The official scripts as users meet them offline: a 404, a refused port, a script that
// prints its own error and exits 0. Each ends failed with its reason and nothing installed.
TEST_F(Scripts, FailedDownloadsAndEmptyInstallsAreFailures) {
  // A port freed by a server of ours could be taken by a test running beside this one;
  // nothing listens on port 1.
  const int closed_port = 1;
  server.set("/uv/install.sh", {.body = "echo 'downloading uv'\necho 'uv: this platform is not supported' >&2\nexit 0\n"});
  struct Case {
    const char* name;
    std::string id;
    std::string host;
    std::string reason;  // a part of the failure text
    std::string tail;    // a part of the output tail; empty: no tail
  };
  const Case cases[] = {
      {"404", "bun", server.url(""), "curl: (22) The requested URL returned error: 404", ""},
      {"refused port", "bun", "http://127.0.0.1:" + std::to_string(closed_port), "curl: (7) Failed to connect", ""},
      {"exit 0, nothing installed", "uv", server.url(""), "安装脚本已结束，但未找到 uv",
       "downloading uv\nuv: this platform is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    d.script_hosts[c.id] = c.host;
    install_with_script(sink, c.id, std::nullopt, root / "deps", std::nullopt, d);
    auto e = events_of(sink, c.id);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back()["phase"], "failed");
    EXPECT_NE(e.back().value("error", "").find(c.reason), std::string::npos) << e.back().dump();
    if (c.tail.empty()) {
      EXPECT_FALSE(e.back().contains("line")) << e.back().dump();
    } else {
      EXPECT_EQ(e.back().value("line", ""), c.tail);
    }
    for (const auto& ev : e) EXPECT_NE(ev["phase"], "done");
    EXPECT_FALSE(cli_path::find_on_path(c.id));
  }
}

// uv's script puts uv in ~/.local/bin, which this PATH lacks: found there, that folder goes
// on the process's PATH, and the install is a success.
TEST_F(Scripts, AToolInItsScriptsOwnFolderIsFound) {
  const fs::path local = home.path() / ".local" / "bin";
  server.set("/uv/install.sh", {.body = "mkdir -p '" + local.string() + "'\nprintf '#!/bin/sh\\necho uv 0.8.1\\n' > '" +
                                        (local / "uv").string() + "'\nchmod +x '" + (local / "uv").string() + "'\n"});
  install_with_script(sink, "uv", std::nullopt, root / "deps", std::nullopt, d);
  EXPECT_EQ(events_of(sink, "uv").back()["phase"], "done") << events_of(sink, "uv").back().dump();
  EXPECT_EQ(cli_path::find_on_path("uv"), local / "uv");
}

TEST_F(Scripts, ShellTextInAScriptHostNeverRuns) {
  const fs::path marker = root / "ran";
  d.script_hosts["bun"] = server.url("") + ";touch '" + marker.string() + "';";
  install_with_script(sink, "bun", std::nullopt, root / "deps", std::nullopt, d);
  const auto events = events_of(sink, "bun");
  EXPECT_EQ(events.back()["phase"], "failed");
  EXPECT_NE(events.back()["error"].get<std::string>().find("installScripts.bun"), std::string::npos) << events.back();
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Scripts, RefusalsOnThisSystem) {
  for (const char* id : {"kimi", "git"}) {
    SCOPED_TRACE(id);
    sink.clear();
    install_with_script(sink, id, std::nullopt, root / "deps", std::nullopt, d);
    auto e = events_of(sink, id);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["error"], "依赖 " + std::string(id) + " 在当前平台不支持一键安装");
  }
  sink.clear();
  install_with_script(sink, "dsh", std::nullopt, root / "deps", std::nullopt, d);
  EXPECT_EQ(events_of(sink, "dsh").back()["error"], "无安装脚本: dsh");
}

// npm itself, installing a small package with a bin from a loopback registry into a
// prefix of the test's own.
TEST_F(Scripts, RealNpmInstallsAPackageWithABin) {
  if (!cli_path::find_on_path("npm")) GTEST_SKIP() << "npm is not installed";
  const fs::path pkg = root / "pkg";
  testkit::write_file(pkg / "package.json", R"({"name":"tw-fake-tool","version":"1.0.0","bin":{"dsh":"cli.js"}})");
  testkit::write_file(pkg / "cli.js", "#!/usr/bin/env node\nconsole.log('tw-fake-tool 1.0.0');\n");
  Json config = {{"packages", {{"tw-fake-tool", {{"latest", "1.0.0"}, {"versions", {{"1.0.0", pkg.string()}}}}}}}};
  testkit::write_file(root / "registry.json", config.dump());
  boost::asio::io_context io;
  platform::SpawnOptions o;
  o.program = "python3";
  o.args = {(fs::path(TW_SOURCE_DIR) / "tests" / "fakes" / "npm_registry.py").string(), (root / "registry.json").string()};
  auto registry = platform::ChildProcess::spawn(o, io.get_executor());
  boost::asio::streambuf first;
  boost::asio::read_until(*registry.stdout_pipe, first, '\n');
  std::string line((std::istreambuf_iterator<char>(&first)), {});
  ASSERT_TRUE(line.starts_with("PORT ")) << line;
  const std::string url = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(5))) + "/";

  testkit::ScopedEnv reg("npm_config_registry", url);
  testkit::ScopedEnv prefix("npm_config_prefix", (root / "prefix").string());
  testkit::ScopedEnv cache("npm_config_cache", (root / "cache").string());
  testkit::ScopedEnv audit("npm_config_audit", "false");
  testkit::ScopedEnv fund("npm_config_fund", "false");
  testkit::ScopedEnv npath("PATH", std::string("/usr/bin:/bin:") + platform::env_var("PATH").value_or(""));
  d.npm_packages["dsh"] = "tw-fake-tool";
  install_with_script(sink, "dsh", std::nullopt, root / "deps", std::nullopt, d);
  auto e = events_of(sink, "dsh");
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back()["phase"], "done") << e.back().dump();
  bool npm_spoke = false;
  for (const auto& ev : e) npm_spoke |= ev.value("line", "").find("added 1 package") != std::string::npos;
  EXPECT_TRUE(npm_spoke);
  auto out = run_version_probe(root / "prefix" / "bin" / "dsh");
  EXPECT_EQ(out, "tw-fake-tool 1.0.0\n");
  registry.kill_tree();
}

// ---------------------------------------------------------------------------------------
// Updates

TEST_F(Scripts, Updates) {
  dep_update_cli(sink, "claude", std::nullopt);
  auto e = events_of(sink, "claude");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["error"], "依赖 claude 不支持独立更新操作");

  testkit::ScopedEnv npm("NPM_CONFIG_PREFIX", (root / "none").string());
  {
    // A PATH of nothing: a pi installed for the developer (npm's global bin is often /usr/bin)
    // would be updated otherwise.
    fs::create_directories(root / "empty-bin");
    testkit::ScopedEnv no_pi("PATH", (root / "empty-bin").string());
    dep_update_cli(sink, "pi", std::nullopt);
  }
  ASSERT_FALSE(events_of(sink, "pi").empty());
  std::string text = events_of(sink, "pi").back().value("error", "");
  EXPECT_TRUE(text.starts_with("未找到已安装的 pi,无法更新: 未找到可执行文件 pi"))
      << events_of(sink, "pi").back().dump();

  // Hermes in a venv whose ACP package is there: the update's lines, then the check.
  const fs::path venv = root / "venv";
  fs::create_directories(venv / "lib" / "python3.12" / "site-packages" / "acp");
  testkit::write_file(venv / "bin" / "hermes", "#!/bin/sh\necho \"hermes $* via [$HTTPS_PROXY]\"\n[ -z \"$FAIL\" ]\n");
  fs::permissions(venv / "bin" / "hermes", fs::perms::owner_all);
  testkit::ScopedEnv path("PATH", (venv / "bin").string() + ":/usr/bin:/bin");
  dep_update_cli(sink, "hermes", ProxyEnv{"http://p:1", std::nullopt});
  EXPECT_EQ(steps(events_of(sink, "hermes")),
            (std::vector<std::string>{"running 正在执行 hermes update…", "running hermes update via [http://p:1]",
                                      "running ACP 依赖已就绪", "done"}));
  sink.clear();
  testkit::ScopedEnv fail("FAIL", "1");
  dep_update_cli(sink, "hermes", std::nullopt);
  EXPECT_EQ(steps(events_of(sink, "hermes")),
            (std::vector<std::string>{"running 正在执行 hermes update…", "running hermes update via []", "failed ! 退出码 1"}));
}

TEST_F(Scripts, HermesGetsItsAcpPackageThroughUv) {
  const fs::path venv = root / "venv";
  testkit::write_file(venv / "bin" / "hermes", "#!/bin/sh\necho hermes 1.0\n");
  fs::permissions(venv / "bin" / "hermes", fs::perms::owner_all);
  testkit::ScopedEnv path("PATH", (venv / "bin").string() + ":" + bin.string() + ":/usr/bin:/bin");
  hermes::ensure_hermes_acp_deps(install_steps(sink, "hermes"));
  EXPECT_EQ(steps(events_of(sink, "hermes")),
            (std::vector<std::string>{"running 未找到 hermes venv python,请手动执行: pip install -e '.[acp]'"}));

  sink.clear();
  testkit::write_file(venv / "bin" / "python", "");
  testkit::write_file(bin / "uv", "#!/bin/sh\necho \"uv $*\"\n");
  fs::permissions(bin / "uv", fs::perms::owner_all);
  hermes::ensure_hermes_acp_deps(install_steps(sink, "hermes"));
  EXPECT_EQ(steps(events_of(sink, "hermes")),
            (std::vector<std::string>{"running 补装 ACP 依赖(agent-client-protocol)…",
                                      "running uv pip install --python " + (venv / "bin" / "python").string() +
                                          " agent-client-protocol==0.9.0",
                                      "running ACP 依赖补装完成"}));
  sink.clear();
  testkit::write_file(bin / "uv", "#!/bin/sh\necho 'no network' >&2\nexit 2\n");
  hermes::ensure_hermes_acp_deps(install_steps(sink, "hermes"));
  EXPECT_EQ(steps(events_of(sink, "hermes")).back(), "running ACP 依赖补装失败(可手动补): no network\n");
}

// Pi's bridge is written again after an install, even a failed one, when a Pi is found;
// its failure is the command's answer.
TEST_F(Scripts, PiBridgeAfterInstall) {
  testkit::TempDir data("tw-deps-picmd");
  testkit::TempDir config("tw-deps-piconf");
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  testkit::write_file(config / "com.tarnwheel.desktop" / "deployment.json", R"({"npmPackages":{"pi":"tw-none"}})");
  testkit::ScopedEnv reg("npm_config_registry", "http://127.0.0.1:1/");
  testkit::ScopedEnv cache("npm_config_cache", (root / "cache").string());
  testkit::ScopedEnv prefix("npm_config_prefix", (root / "prefix").string());
  testkit::ScopedEnv retries("npm_config_fetch_retries", "0");
  testkit::write_file(bin / "pi", "#!/bin/sh\necho 0.73.1\n");
  fs::permissions(bin / "pi", fs::perms::owner_all);
  testkit::CommandRunner runner(sink);
  auto st = testkit::open_state(data.path());
  runner.app().manage(st);
  int redeployed = 0;
  PiRedeploy failing([&](const fs::path& dir) {
    ++redeployed;
    EXPECT_EQ(dir, data.path());
    throw AppError::io("部署 Pi Bridge 失败: disk full");
  });
  register_commands(runner.dispatcher());
  EXPECT_EQ(runner.err("dep_install", {{"id", "pi"}}), "io error: 部署 Pi Bridge 失败: disk full");
  EXPECT_EQ(redeployed, 1);
  // npm failed and the pi found is the one that was there before: the failure stands.
  EXPECT_EQ(events_of(sink, "pi").back()["phase"], "failed");
}

TEST(OperationLocks, OneOperationPerId) {
  auto locks = std::make_shared<OperationLocks>();
  auto first = OperationLocks::acquire(locks, "claude");
  auto other = OperationLocks::acquire(locks, "codex");
  try {
    OperationLocks::acquire(locks, "claude");
    ADD_FAILURE() << "second operation allowed";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid input: 依赖 claude 正在安装或更新");
  }
  first.reset();
  EXPECT_TRUE(OperationLocks::acquire(locks, "claude"));
}

TEST(DepInstallCommand, AnswersNullAndReportsByEvents) {
  testkit::TempDir data("tw-deps-cmd");
  testkit::RecordingSink sink;
  testkit::CommandRunner runner(sink);
  auto st = testkit::open_state(data.path());
  runner.app().manage(st);
  int redeployed = 0;
  PiRedeploy counting([&](const fs::path&) { ++redeployed; });
  register_commands(runner.dispatcher());
  EXPECT_EQ(runner.ok("dep_install", {{"id", "kimi"}}), Json(nullptr));
  auto e = events_of(sink, "kimi");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], (Json{{"phase", "failed"}, {"error", "依赖 kimi 在当前平台不支持一键安装"}}));
  EXPECT_EQ(runner.ok("dep_update", {{"id", "git"}}), Json(nullptr));
  EXPECT_EQ(events_of(sink, "git").back()["error"], "依赖 git 不支持独立更新操作");
  EXPECT_EQ(redeployed, 0);
}

}  // namespace
}  // namespace tw::deps
