#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"
#include "support/testkit.h"

namespace tw::deps {
namespace {

using Json = nlohmann::json;

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(RuntimeTables, DottedVersions) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"v22.11.0", "22.11.0"},
      {"cpython-3.12.7-windows-aarch64-none", "3.12.7"},
      {"cpython-3.14.0a1-windows-x86_64-none", "3.14.0"},
      {"Python 3", std::nullopt},
      {"", std::nullopt},
      {"node 18 then 1.2", std::nullopt},  // only the first run counts
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(extract_dotted_version(text), want);
  }
  std::vector<RuntimeVersion> list;
  for (const char* v : {"3.9.20", "22.1", "3.10.1", "3.13", "22.1.0", "3.013", "99999999999999999999999.1"}) {
    list.push_back({v, false, false, std::nullopt, std::nullopt});
  }
  sort_newest_first(list);
  std::vector<std::string> order;
  for (const auto& v : list) order.push_back(v.version);
  EXPECT_EQ(order, (std::vector<std::string>{"22.1.0", "22.1", "3.13", "3.013", "3.10.1", "3.9.20", "99999999999999999999999.1"}));
}

TEST(RuntimeTables, UvLinesAndMerging) {
  const std::string out =
      "cpython-3.13.1-linux-x86_64-gnu    /home/u/.local/share/uv/python/cpython-3.13.1/bin/python3.13\r\n"
      "   \n"
      "cpython-3.12.7+freethreaded-linux-x86_64-gnu    <download available>\n"
      "cpython-3.12.7-linux-x86_64-gnu    <download available>\n"
      "pypy-no-version here\n";
  auto parsed = parse_uv_python_lines(out);
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].path, "/home/u/.local/share/uv/python/cpython-3.13.1/bin/python3.13");
  EXPECT_FALSE(parsed[1].path);
  std::vector<RuntimeVersion> installed = {parsed[0]};
  auto merged = merge_remote_versions(parsed, installed);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].version, "3.12.7");
  EXPECT_FALSE(merged[0].installed);
  EXPECT_EQ(to_json(merged[0]).dump(), R"({"version":"3.12.7","installed":false,"isDefault":false,"path":null,"sizeBytes":null})");
}

TEST(RuntimeTables, ArgumentsAndProgressTexts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(uv_python_args("install", "3.12.7", true), (V{"python", "install", "3.12.7", "--default", "--preview"}));
  EXPECT_EQ(uv_python_args("install", "3.12.7", false), (V{"python", "install", "3.12.7"}));
  EXPECT_EQ(uv_python_args("list", "", false), (V{"python", "list", "--only-installed"}));
  EXPECT_EQ(uv_python_args("uninstall", "3.12.7", false), (V{"python", "uninstall", "3.12.7"}));
  EXPECT_EQ(pnpm_node_args("install", "22.1.0", true), pnpm_node_args("install", "22.1.0", false));
  EXPECT_EQ(pnpm_node_args("install", "22.1.0", false), (V{"runtime", "set", "node", "22.1.0", "-g"}));
  EXPECT_EQ(pnpm_node_args("uninstall", "22.1.0", false), (V{"env", "remove", "--global", "22.1.0"}));
  EXPECT_EQ(pnpm_node_args("remote", "", false), (V{"env", "list", "--remote"}));

  struct Case {
    const char* line;
    std::optional<ProgressText> want;
  };
  const Case cases[] = {
      {"Downloading cpython-3.12.7-windows-aarch64-none (20.1MiB)", ProgressText{"下载 cpython-3.12.7 · 20.1MiB", std::nullopt}},
      {"Downloading cpython-3.12.7-windows-aarch64-none (soon)", ProgressText{"下载 cpython-3.12.7", std::nullopt}},
      {"Downloading (3.1MiB)", ProgressText{"下载 (3.1 · 3.1MiB", std::nullopt}},
      {"Installed 1 version in 2.1s", ProgressText{"安装完成", std::nullopt}},
      {"  42% done ", ProgressText{"42% done", 42}},
      {"250%", ProgressText{"250%", 100}},
      {"% then 7%", ProgressText{"% then 7%", 7}},
      {"99999999999% 5%", ProgressText{"99999999999% 5%", 5}},
      {"Downloading   ", ProgressText{"Downloading", std::nullopt}},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(version_progress_text(c.line), c.want);
  }
}

TEST(RuntimeTables, DirSizeSkipsLinks) {
  testkit::TempDir dir("tw-deps-size");
  testkit::write_file(dir / "cpython-3.12.7" / "bin" / "python", std::string(1000, 'p'));
  testkit::write_file(dir / "cpython-3.12.7" / "lib" / "x.py", std::string(24, 'x'));
  testkit::write_file(dir / "outside", std::string(5000, 'o'));
  fs::create_symlink(dir / "outside", dir / "cpython-3.12.7" / "link");
  fs::create_directory_symlink(dir.path(), dir / "cpython-3.12.7" / "loop");
  EXPECT_EQ(dir_size_bytes(dir / "cpython-3.12.7"), 1024u);
  EXPECT_EQ(dir_size_bytes(dir / "missing"), 0u);
}

// Fake managers on a PATH of the test's own.
struct Managers : ::testing::Test {
  Managers() { fs::create_directories(bin); }
  void tool(const std::string& name, const std::string& body) {
    testkit::write_file(bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  std::vector<Json> events(const std::string& id) {
    std::vector<Json> out;
    for (const auto& e : sink.snapshot()) {
      if (e.name == "dep/version/" + id) out.push_back(e.payload);
    }
    return out;
  }
  testkit::TempDir root{"tw-deps-rt"};
  fs::path bin = root / "bin";
  testkit::ScopedEnv path_env{"PATH", bin.string()};
  testkit::RecordingSink sink;
};

TEST_F(Managers, Listings) {
  EXPECT_EQ(error_text([] { list_installed_versions("uv"); }), "internal: 未找到 uv，请确认已安装并在 PATH 中");
  EXPECT_EQ(error_text([] { list_remote_versions("bun"); }), "not found: runtime bun");
  EXPECT_TRUE(list_installed_versions("pnpm").empty()) << "no node: nothing installed";

  tool("uv", "exit 2");
  EXPECT_EQ(error_text([] { list_installed_versions("uv"); }), "internal: uv 退出码 2");
  tool("pnpm", "echo 'ERR_PNPM_ENV: pnpm env is not installed for this pnpm' >&2; exit 1");
  EXPECT_EQ(error_text([] { list_remote_versions("pnpm"); }),
            "internal: pnpm env 需独立版 pnpm；当前疑似经 npm 安装，请用官方脚本重装 pnpm");

  const fs::path py = root / "py" / "cpython-3.12.7" / "bin" / "python3.12";
  testkit::write_file(py, std::string(300, 'p'));
  tool("uv", "if [ \"$3\" = --only-installed ]; then echo 'cpython-3.12.7-linux-x86_64-gnu " + py.string() +
                 "'; else echo 'cpython-3.13.0-linux-x86_64-gnu <download available>'; echo 'cpython-3.12.7-linux-x86_64-gnu " +
                 py.string() + "'; fi");
  auto installed = list_installed_versions("uv");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].size_bytes, 300u);
  auto remote = list_remote_versions("uv");
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].version, "3.13.0");

  tool("node", "echo v22.11.0");
  tool("pnpm", "echo '22.11.0'; echo 'v20.1.0'; echo; echo 'v23.0.0 (latest)'");
  auto node = list_installed_versions("pnpm");
  ASSERT_EQ(node.size(), 1u);
  EXPECT_TRUE(node[0].is_default);
  auto offered = list_remote_versions("pnpm");
  std::vector<std::string> versions;
  for (const auto& v : offered) versions.push_back(v.version);
  EXPECT_EQ(versions, (std::vector<std::string>{"23.0.0", "20.1.0"}));

  tool("uv", "exec /bin/sleep 30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(error_text([] { version_manager_capture("uv", {"python", "list"}, std::chrono::milliseconds(300)); })
                  .starts_with("internal: uv 执行失败: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Managers, Operations) {
  version_manager_run(sink, "bun", "install", "1.0", false, std::nullopt);
  EXPECT_EQ(events("bun").back(), (Json{{"phase", "failed"}, {"error", "不支持的 runtime: bun"}, {"version", "1.0"}}));
  version_manager_run(sink, "uv", "install", "3.12.7", true, std::nullopt);
  EXPECT_EQ(events("uv").back()["error"], "未找到 uv，请确认已安装并在 PATH 中");

  sink.clear();
  tool("uv", "echo 'Downloading cpython-3.12.7-linux (20.1MiB)'; echo ' 42% done' >&2; printf 'bad \\377\\n'; "
             "echo \"[$HTTPS_PROXY]\"; echo 'Installed 1 version in 2.1s'");
  version_manager_run(sink, "uv", "install", "3.12.7", true, ProxyEnv{"http://p:1", std::nullopt});
  auto e = events("uv");
  ASSERT_GE(e.size(), 6u);
  EXPECT_EQ(e[0]["line"], "uv python install 3.12.7 --default --preview");
  std::vector<std::string> lines;
  for (const auto& ev : e) {
    EXPECT_EQ(ev["version"], "3.12.7");
    if (ev.contains("line")) lines.push_back(ev["line"]);
    if (ev.value("line", "") == "42% done") { EXPECT_EQ(ev["percent"], 42); }
  }
  for (const char* want : {"下载 cpython-3.12.7 · 20.1MiB", "bad \xEF\xBF\xBD", "[http://p:1]", "安装完成"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  EXPECT_EQ(e.back()["phase"], "done");

  sink.clear();
  tool("uv", "i=1; while [ $i -le 25 ]; do echo \"err $i\" >&2; i=$((i+1)); done; exit 1");
  version_manager_run(sink, "uv", "uninstall", "3.12.7", false, std::nullopt);
  std::string tail;
  for (int i = 6; i <= 25; ++i) tail += (i > 6 ? "\n" : "") + std::string("err ") + std::to_string(i);
  EXPECT_EQ(events("uv").back()["error"], tail);

  sink.clear();
  tool("pnpm", "exit 3");
  version_manager_run(sink, "pnpm", "install", "22.1.0", true, std::nullopt);
  EXPECT_EQ(events("pnpm").front()["line"], "pnpm runtime set node 22.1.0 -g");
  EXPECT_EQ(events("pnpm").back()["error"], "退出码 3");

  sink.clear();
  tool("pnpm", "echo starting; exec /bin/sleep 30");
  version_manager_run(sink, "pnpm", "install", "22.1.0", false, std::nullopt, std::chrono::milliseconds(500));
  EXPECT_EQ(events("pnpm").back()["error"], "pnpm 超过 0 秒未结束，已终止");
}

// ---------------------------------------------------------------------------------------
// pnpm copies

TEST(Pnpm, KindsFromContent) {
  EXPECT_EQ(pnpm_kind_from_content(std::string("\x7f" "ELF\x02\x01\x01\0\0", 9)), PnpmKind::kStandalone);
  EXPECT_EQ(pnpm_kind_from_content("\xC3"), PnpmKind::kStandalone);
  EXPECT_EQ(pnpm_kind_from_content("#!/usr/bin/env node\nrequire('corepack')"), PnpmKind::kCorepack);
  EXPECT_EQ(pnpm_kind_from_content("@\"%~dp0\\node_modules\\pnpm\\bin\\pnpm.cjs\" %*"), PnpmKind::kNpmGlobal);
  EXPECT_EQ(pnpm_kind_from_content("#!/bin/sh\nexec something\n"), PnpmKind::kUnknown);
  EXPECT_EQ(pnpm_kind_from_content(std::string(9000, 'a') + "corepack"), PnpmKind::kUnknown) << "only 8192 bytes count";
  EXPECT_EQ(npm_prefix_of("/opt/npm/bin"), "/opt/npm");
  EXPECT_EQ(pnpm_manual_hint(PnpmKind::kNpmGlobal, "/opt/npm/bin"), "npm uninstall -g pnpm --prefix \"/opt/npm\"");
  EXPECT_EQ(pnpm_manual_hint(PnpmKind::kUnknown, "/x"), "无法识别来源,请手动检查并删除该文件");
  EXPECT_EQ(pnpm_manual_hint(PnpmKind::kStandalone, "/x"), std::nullopt);
}

TEST(Pnpm, ScanClassifiesAndDedupes) {
  testkit::TempDir dir("tw-deps-pnpm");
  auto file = [&](const fs::path& p, const std::string& body) {
    testkit::write_file(p, body);
    fs::permissions(p, fs::perms::owner_all);
  };
  file(dir / "a" / "pnpm.exe", std::string("\x7f" "ELF\0\0", 6));
  file(dir / "a" / "pnpm.cmd", "@corepack pnpm %*");
  file(dir / "b" / "pnpm.exe", std::string("MZ\0\0", 4));
  file(dir / "c" / "pnpm", "#!/bin/sh\necho hi\n");
  file(dir / "d" / "pnpm.cmd", "@\"%~dp0\\node_modules\\pnpm\\bin\\pnpm.cjs\" %*");
  auto found = scan_path_for_pnpm({(dir / "a").string(), (dir / "b").string(), (dir / "c").string(), (dir / "a").string(),
                                   (dir / "d").string(), (dir / "none").string()});
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].kind, PnpmKind::kCorepack);
  EXPECT_EQ(found[0].path, (dir / "a" / "pnpm.cmd").string());
  EXPECT_EQ(found[1].kind, PnpmKind::kStandalone);
  EXPECT_FALSE(found[1].auto_removable);
  EXPECT_EQ(found[2].kind, PnpmKind::kUnknown);
  EXPECT_EQ(found[3].kind, PnpmKind::kNpmGlobal);
  Json j = Json::parse(pnpm_inspection_json(found).dump());
  EXPECT_TRUE(j["hasStandalone"]);
  EXPECT_TRUE(j["hasNonStandalone"]);
  EXPECT_EQ(j["entries"][3]["manualHint"], "npm uninstall -g pnpm --prefix \"" + (dir / "d").string() + "\"");
  EXPECT_EQ(pnpm_inspection_json({found[2]})["hasNonStandalone"], false);

  testkit::ScopedEnv unset("PATH", std::nullopt);
  EXPECT_TRUE(find_pnpm_installs().empty());
  PnpmCleanupResult r = pnpm_cleanup();
  EXPECT_TRUE(r.cleaned.empty());
  EXPECT_TRUE(r.fully_clean);
}

// The real copies: corepack's own shim, and pnpm installed as a global npm package (from a
// loopback registry) that the clean-up removes with the real npm. corepack's own disable
// would reach beyond the test's folders, so a recording stand-in takes its name.
TEST(Pnpm, RealCopiesAndTheirCleanUp) {
  auto corepack = cli_path::find_on_path("corepack");
  auto npm = cli_path::find_on_path("npm");
  if (!corepack || !npm) GTEST_SKIP() << "node's corepack and npm are needed";
  testkit::TempDir root("tw-deps-pnpm-real");
  const fs::path shim_dir = root / "corepack-bin";
  fs::create_directories(shim_dir);
  ASSERT_EQ(std::system(("'" + corepack->string() + "' enable pnpm --install-directory '" + shim_dir.string() + "'").c_str()), 0);
  EXPECT_EQ(classify_pnpm_location(shim_dir / "pnpm").kind, PnpmKind::kCorepack);

  // pnpm as an npm package: a tiny stand-in package named pnpm with a bin.
  const fs::path pkg = root / "pkg";
  testkit::write_file(pkg / "package.json", R"({"name":"pnpm","version":"12.4.2","bin":{"pnpm":"bin/pnpm.cjs"}})");
  testkit::write_file(pkg / "bin" / "pnpm.cjs", "#!/usr/bin/env node\nconsole.log('12.4.2');\n");
  Json config = {{"packages", {{"pnpm", {{"latest", "12.4.2"}, {"versions", {{"12.4.2", pkg.string()}}}}}}}};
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
  const fs::path prefix = root / "npm-global";
  testkit::ScopedEnv reg("npm_config_registry", "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(5))) + "/");
  testkit::ScopedEnv cache("npm_config_cache", (root / "cache").string());
  testkit::ScopedEnv audit("npm_config_audit", "false");
  testkit::ScopedEnv fund("npm_config_fund", "false");
  ASSERT_EQ(std::system(("'" + npm->string() + "' install -g --ignore-scripts --prefix '" + prefix.string() +
                         "' pnpm@12.4.2 >/dev/null 2>&1").c_str()),
            0);
  registry.kill_tree();
  EXPECT_EQ(classify_pnpm_location(prefix / "bin" / "pnpm").kind, PnpmKind::kNpmGlobal);

  // A standalone copy stays; corepack's stand-in records its one call.
  const fs::path standalone = root / "standalone";
  testkit::write_file(standalone / "pnpm", std::string("\x7f" "ELF\x02\x01\x01\0", 8));
  fs::permissions(standalone / "pnpm", fs::perms::owner_all);
  const fs::path tools = root / "tools";
  testkit::write_file(tools / "corepack", "#!/bin/sh\necho \"$@\" >> '" + (root / "corepack.log").string() + "'\nrm -f '" +
                                             (shim_dir / "pnpm").string() + "'\n");
  fs::permissions(tools / "corepack", fs::perms::owner_all);
  fs::create_symlink(*npm, tools / "npm");
  const fs::path node_dir = fs::canonical(*npm).parent_path();
  testkit::ScopedEnv path("PATH", shim_dir.string() + ":" + (prefix / "bin").string() + ":" + shim_dir.string() + ":" +
                                      standalone.string() + ":" + tools.string() + ":/usr/bin:/bin:" + node_dir.string());
  auto before = find_pnpm_installs();
  PnpmCleanupResult r = pnpm_cleanup();
  EXPECT_EQ(testkit::read_file(root / "corepack.log"), "disable pnpm\n");
  EXPECT_EQ(r.cleaned, (std::vector<std::string>{(shim_dir / "pnpm").string(), (prefix / "bin" / "pnpm").string()}));
  EXPECT_FALSE(fs::exists(prefix / "bin" / "pnpm"));
  ASSERT_GE(r.remaining.size(), 1u);
  EXPECT_EQ(r.remaining[0].path, (standalone / "pnpm").string());
  bool only_standalone = true;
  for (const auto& e : r.remaining) only_standalone = only_standalone && e.kind == PnpmKind::kStandalone;
  EXPECT_EQ(r.fully_clean, only_standalone);
}

}  // namespace
}  // namespace tw::deps
