#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <regex>

#include "drivers/kimi/kimi.h"
#include "drivers/kimi/plugins/test_server.h"
#include "support/testkit.h"

namespace tw::kimi {
namespace {

namespace asio = boost::asio;
using testing::FileServer;
using testing::run;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

TEST(KimiInstall, GithubAddressForms) {
  struct Case {
    std::string url;
    std::string expected;  // "owner|repo|ref" or the error
  };
  const Case cases[] = {
      {"https://github.com/acme/demo-plugin.git/", "acme|demo-plugin|HEAD"},
      {"http://github.com/acme/demo", "acme|demo|HEAD"},
      {"https://github.com/acme/demo/tree/main/plugins/x", "acme|demo|main/plugins/x"},
      {"https://github.com/acme/demo/commit/abc123/extra", "acme|demo|abc123"},
      {"https://github.com/acme/demo/releases/tag/1.2.0", "acme|demo|1.2.0"},
      {"https://github.com/acme/demo/releases/latest", "invalid input: 无法识别的 GitHub URL 格式: https://github.com/acme/demo/releases/latest"},
      {"https://github.com/acme", "invalid input: 无法识别的 GitHub URL 格式: https://github.com/acme"},
      {"https://github.com/acme/demo/x", "invalid input: 无法识别的 GitHub URL 格式: https://github.com/acme/demo/x"},
      {"https://github.com/acme/demo/archive/main.zip", "invalid input: 无法识别的 GitHub URL 格式: https://github.com/acme/demo/archive/main.zip"},
      {"https://github.com/", "invalid input: 不是 GitHub URL: https://github.com"},
      {"https://github.com//demo", "invalid input: 无法识别的 GitHub URL 格式: https://github.com//demo"},
      {"https://github.com/../demo", "invalid input: 无法识别的 GitHub URL 格式: https://github.com/../demo"},
      {"https://github.com/acme/demo/tree/../../x", "invalid input: 无法识别的 GitHub URL 格式: https://github.com/acme/demo/tree/../../x"},
      {"https://github.com/a b/re?po#x/tree/r f", "a b|re?po#x|r f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string got;
    try {
      auto g = parse_github_plugin_url(c.url);
      got = g.owner + "|" + g.repo + "|" + g.ref;
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(github_archive_url({"a b", "re?po#x", "r f/v 1"}, "http://127.0.0.1:9"),
            "http://127.0.0.1:9/a%20b/re%3Fpo%23x/tar.gz/r%20f/v%201");
}

TEST(KimiInstall, SourceFormsAndTrustClasses) {
  struct Case {
    std::string source;
    SourceForm form;
    std::string trust;
  };
  const Case cases[] = {
      {"https://github.com/moonshotai/kimi-plugins", SourceForm::kGithub, "kimi-official"},
      {"https://github.com/MoonshotAI/x/tree/main", SourceForm::kGithub, "kimi-official"},
      {"https://github.com/acme/demo", SourceForm::kGithub, "curated"},
      {"https://github.com/acme/moonshotai", SourceForm::kGithub, "curated"},
      {"https://www.npmjs.com/package/x", SourceForm::kWeb, "curated"},
      {"https://plugins.kimi.com/a.zip", SourceForm::kWeb, "kimi-official"},
      {"https://kimi.com.evil.example/a.zip", SourceForm::kWeb, "third-party"},
      {"https://evil.example/kimi.com/moonshot/a.zip", SourceForm::kWeb, "third-party"},
      {"https://moonshot.cn@evil.example/a.zip", SourceForm::kWeb, "third-party"},
      {"https://evil.example/?u=https://github.com/moonshotai/", SourceForm::kWeb, "third-party"},
      {"HTTPS://github.com/acme/demo", SourceForm::kLocal, "third-party"},
      {"/home/u/moonshot/plugin", SourceForm::kLocal, "third-party"},
      {"https://github.community/x", SourceForm::kWeb, "third-party"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(plugin_source_form(c.source), c.form);
    EXPECT_EQ(classify_plugin_trust(c.source), c.trust);
  }
  EXPECT_TRUE(std::regex_match(rfc3339_utc_now(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")));
}

class KimiInstallFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = kimi_plugin_settings();
    settings_.archive_base_url = server_.base() + "/codeload";
    settings_.idle_timeout = std::chrono::seconds(2);
  }
  // Runs an install to its end; the error text or "ok".
  std::string install(const std::string& source) {
    asio::io_context io;
    asio::thread_pool pool(2);
    auto fut = asio::co_spawn(io, kimi_install_plugin(source, settings_, pool.get_executor()), asio::use_future);
    io.run();
    try {
      fut.get();
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // A plugin folder `name` under `parent` holding `files` besides the manifest.
  static void make_plugin(const fs::path& dir, const std::string& name, const std::string& version) {
    write_file(dir / "kimi.plugin.json", R"({"name":")" + name + R"(","version":")" + version + R"("})");
    write_file(dir / "skills" / "s" / "SKILL.md", "# " + version);
  }
  std::string archive_of(const fs::path& parent, const std::string& folder, bool zip) {
    fs::path out = scratch_ / (zip ? "a.zip" : "a.tar.gz");
    fs::remove(out);
    if (zip) {
      EXPECT_EQ(run({"zip", "-qr", out.string(), folder}, parent), 0);
    } else {
      EXPECT_EQ(run({"tar", "-czf", out.string(), folder}, parent), 0);
    }
    return read_file(out);
  }
  fs::path managed() const { return home_ / "plugins" / "managed"; }

  TempDir home_;
  TempDir scratch_;
  ScopedEnv env_{"KIMI_CODE_HOME", home_.path().string()};
  FileServer server_;
  KimiPluginSettings settings_;
};

TEST_F(KimiInstallFlow, LocalZipAndGithubSources) {
  TempDir src;
  make_plugin(src / "demo", "demo", "1.0.0");
  EXPECT_EQ(install("\u3000 " + (src / "demo").string() + "\u00a0\n"), "ok");
  EXPECT_EQ(read_file(managed() / "demo" / "skills" / "s" / "SKILL.md"), "# 1.0.0");

  make_plugin(src / "zipped", "zipped", "2.0.0");
  server_.set("/dl/p.zip", {200, archive_of(src.path(), "zipped", true)});
  EXPECT_EQ(install(server_.url("/dl/p.zip")), "ok");

  make_plugin(src / "demo-main", "demo", "3.0.0");
  server_.set("/codeload/acme/demo/tar.gz/HEAD", {200, archive_of(src.path(), "demo-main", false)});
  EXPECT_EQ(install("https://github.com/acme/demo"), "ok");

  auto list = read_kimi_installed_plugins();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "zipped");
  EXPECT_EQ(list[0].trust, "third-party");
  EXPECT_EQ(list[1].id, "demo");  // a reinstall moves to the end, enabled again
  EXPECT_EQ(list[1].version, "3.0.0");
  EXPECT_EQ(list[1].source, "https://github.com/acme/demo");
  EXPECT_EQ(list[1].trust, "curated");
  EXPECT_EQ(list[1].root, (managed() / "demo").string());
  EXPECT_EQ(read_file(managed() / "demo" / "skills" / "s" / "SKILL.md"), "# 3.0.0");
  // Only the plugin folders remain in managed/: no staging or retired copies.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(managed())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"demo", "zipped"}));
}

TEST_F(KimiInstallFlow, FailuresLeaveTheEarlierCopyIntact) {
  TempDir src;
  make_plugin(src / "demo", "demo", "1.0.0");
  ASSERT_EQ(install((src / "demo").string()), "ok");
  const std::string registry = read_file(home_ / "plugins" / "installed.json");

  // The same name again, carrying a link to a private file: refused during the copy.
  make_plugin(src / "bad", "demo", "6.6.6");
  write_file(src / "secret", "private key");
  fs::create_symlink(src / "secret", src / "bad" / "id_rsa");
  struct Case {
    std::string source;
    std::string expected_prefix;
  };
  server_.set("/dl/notzip.zip", {200, "<html>not a zip</html>", "text/html"});
  server_.set("/dl/big.zip", {200, std::string(3 << 20, 'x')});
  server_.set("/dl/slow.zip", {200, "x", "application/zip", std::chrono::seconds(5)});
  const Case cases[] = {
      {(src / "bad").string(), "invalid input: 插件中含有链接，已拒绝: "},
      {(src / "nothing-here").string(), "not found: 安装来源不存在: "},
      {src.path().string(), "invalid input: 路径中未找到 kimi.plugin.json: "},
      {server_.url("/dl/missing.zip"), "io error: 下载 " + server_.url("/dl/missing.zip") + " 失败: HTTP 404 Not Found"},
      {server_.url("/dl/notzip.zip"), "invalid input: 读取 zip "},
      {server_.url("/dl/big.zip"), "io error: 下载 " + server_.url("/dl/big.zip") + ": 超过大小上限 (2 MiB)"},
      {"https://github.com/acme/none", "io error: 下载 " + server_.base() + "/codeload/acme/none/tar.gz/HEAD 失败: HTTP 404"},
      // Last: the one-at-a-time server is still holding this connection when the client gives up.
      {server_.url("/dl/slow.zip"), "io error: 下载 " + server_.url("/dl/slow.zip") + ": "},
  };
  settings_.max_download_bytes = 2 << 20;
  settings_.idle_timeout = std::chrono::seconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string got = install(c.source);
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix) << got;
    EXPECT_EQ(read_file(managed() / "demo" / "skills" / "s" / "SKILL.md"), "# 1.0.0");
    EXPECT_FALSE(fs::exists(managed() / "demo" / "id_rsa"));
    EXPECT_EQ(read_file(home_ / "plugins" / "installed.json"), registry);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(managed())) entries += e.path().filename() != "demo";
    EXPECT_EQ(entries, 0u) << "a staging folder was left behind";
  }
}

TEST_F(KimiInstallFlow, ArchiveRootSearch) {
  TempDir src;
  fs::create_directories(src / "only" / "__MACOSX");
  server_.set("/dl/mac.zip", {200, archive_of(src / "only", "__MACOSX", true)});
  EXPECT_EQ(install(server_.url("/dl/mac.zip")).substr(0, 28), "invalid input: 提取目录 ");
  // An invalid manifest at the top and a sub-folder without one: the sub-folder wins and fails.
  write_file(src / "top" / "t" / "kimi.plugin.json", "{");
  write_file(src / "top" / "t" / "sub" / "x.txt", "x");
  server_.set("/dl/top.zip", {200, archive_of(src / "top" / "t", ".", true)});
  EXPECT_EQ(install(server_.url("/dl/top.zip")), "invalid input: 归档中未找到 kimi.plugin.json");
}

}  // namespace
}  // namespace tw::kimi
