// Kimi Code plugins through the WebSocket of the running program: install from a loopback
// code host, list, disable, uninstall, and hostile archives refused with the earlier copy
// intact and nothing written outside the install's own folders.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "drivers/kimi/plugins/test_server.h"
#include "support/program.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kimi::testing::FileServer;
using kimi::testing::python;
using kimi::testing::run;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(KimiPluginsWs, InstallListDisableUninstallAndHostileArchives) {
  TempDir root;
  FileServer server;
  const fs::path home = root.path() / "kimi-home";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside);
  server.set("/api/plugins/marketplace",
             {200, R"({"name":"official","plugins":[{"id":"demo","display_name":"Demo","source":"https://github.com/acme/demo"}]})",
              "application/json"});
  // A real plugin packed by the real tar, as the code host serves it: one top folder.
  const fs::path src = root.path() / "src";
  put(src / "demo-main" / "kimi.plugin.json", R"({"name":"demo","version":"1.0.0","skills":"./skills"})");
  put(src / "demo-main" / "skills" / "hello" / "SKILL.md", "---\nname: hello\n---\n");
  ASSERT_EQ(run({"tar", "-czf", (root.path() / "demo.tar.gz").string(), "demo-main"}, src), 0);
  server.set("/codeload/acme/demo/tar.gz/HEAD", {200, slurp(root.path() / "demo.tar.gz")});

  Program program(root.path(), {},
                  {{"KIMI_CODE_HOME", home.string()},
                   {"KIMI_CODE_PLUGIN_MARKETPLACE_URL", server.url("/api/plugins/marketplace")},
                   {"TARNWHEEL_KIMI_PLUGIN_ARCHIVE_URL", server.base() + "/codeload"}});
  WsClient ws(program.port(), {program.token(), "", "", ""});
  auto call = [&](const std::string& cmd, const Json& args) {
    Json a = ws.call(cmd, args, std::chrono::seconds(60));
    a.erase("id");
    return a;
  };

  Json list = call("kimi_list_plugins", Json::object());
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  EXPECT_EQ(list["ok"]["installed"], Json::array());
  EXPECT_EQ(list["ok"]["available"][0]["id"], "demo");

  ASSERT_EQ(call("kimi_install_plugin", {{"source", "https://github.com/acme/demo"}}), Json({{"ok", nullptr}}));
  list = call("kimi_list_plugins", Json::object());
  ASSERT_EQ(list["ok"]["installed"].size(), 1u) << list.dump();
  const Json entry = list["ok"]["installed"][0];
  EXPECT_EQ(entry["id"], "demo");
  EXPECT_EQ(entry["version"], "1.0.0");
  EXPECT_EQ(entry["trust"], "curated");
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(entry["root"], (home / "plugins" / "managed" / "demo").string());
  EXPECT_TRUE(fs::exists(home / "plugins" / "managed" / "demo" / "skills" / "hello" / "SKILL.md"));

  ASSERT_EQ(call("kimi_set_plugin_enabled", {{"pluginId", "demo"}, {"enabled", false}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(call("kimi_list_plugins", Json::object())["ok"]["installed"][0]["enabled"], false);
  EXPECT_EQ(call("kimi_set_plugin_enabled", {{"pluginId", "nope"}, {"enabled", true}}),
            Json({{"err", "not found: 插件未安装: nope"}}));

  // Hostile archives that all carry a plugin of the same name beside their trap.
  struct Case {
    const char* name;
    std::string program;  // Python writing archive.tar.gz or archive.zip in the scratch folder
    bool zip;
    std::string error;
  };
  const std::string head =
      "import tarfile, io, zipfile, gzip\n"
      "M = b'{\"name\":\"demo\",\"version\":\"6.6.6\"}'\n"
      "def add(t, n, d=b'pwned'):\n"
      "  i = tarfile.TarInfo(n); i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
      "def link(t, n, ty, to):\n"
      "  i = tarfile.TarInfo(n); i.type = ty; i.linkname = to; t.addfile(i)\n";
  const std::string tar_open = "t = tarfile.open('archive.tar.gz', 'w:gz'); add(t, 'p/kimi.plugin.json', M)\n";
  const std::string zip_open = "z = zipfile.ZipFile('archive.zip', 'w'); z.writestr('p/kimi.plugin.json', M)\n";
  const Case cases[] = {
      {"dot-dot", tar_open + "add(t, 'p/../../outside/evil')\nt.close()\n", false, "invalid input: 路径穿越拒绝: p/../../outside/evil"},
      {"drive path", tar_open + "add(t, 'C:/evil')\nt.close()\n", false, "invalid input: 绝对路径拒绝: C:/evil"},
      {"link out and a file through it",
       tar_open + "link(t, 'p/ln', tarfile.SYMTYPE, '" + outside.string() + "'); add(t, 'p/ln/evil')\nt.close()\n", false,
       "invalid input: 拒绝链接条目: p/ln"},
      {"hard link", tar_open + "link(t, 'p/h', tarfile.LNKTYPE, '/etc/passwd')\nt.close()\n", false,
       "invalid input: 拒绝链接条目: p/h"},
      {"bomb",
       "i = tarfile.TarInfo('p/zero'); i.size = 10 << 30\n"
       "f = open('archive.tar.gz', 'wb'); f.write(gzip.compress(i.tobuf(format=tarfile.GNU_FORMAT), 1))\n"
       "b = gzip.compress(bytes(64 << 20), 9)\nfor _ in range(160): f.write(b)\nf.close()\n",
       false, "invalid input: 归档解压后超过大小上限 (1024 MiB)，已拒绝"},
      {"zip absolute", zip_open + "z.writestr('/etc/evil', 'x')\nz.close()\n", true, "invalid input: 非法 zip 条目名: /etc/evil"},
      {"zip NUL name",
       zip_open + "z.writestr('p/evilXname', 'x')\nz.close()\n"
                  "b = open('archive.zip','rb').read().replace(b'evilXname', b'evil\\x00name')\nopen('archive.zip','wb').write(b)\n",
       true, "invalid input: 非法 zip 条目名: p/evil\\0name"},
  };
  const fs::path scratch = root.path() / "scratch";
  const std::string registry = slurp(home / "plugins" / "installed.json");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    ASSERT_EQ(python(head + c.program, scratch), 0);
    std::string target = "/h" + std::to_string(++n);
    std::string source;
    if (c.zip) {
      server.set(target + ".zip", {200, slurp(scratch / "archive.zip")});
      source = server.url(target + ".zip");
    } else {
      server.set("/codeload/acme/h" + std::to_string(n) + "/tar.gz/HEAD", {200, slurp(scratch / "archive.tar.gz")});
      source = "https://github.com/acme/h" + std::to_string(n);
    }
    fs::remove_all(scratch);
    EXPECT_EQ(call("kimi_install_plugin", {{"source", source}}), Json({{"err", c.error}}));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(slurp(home / "plugins" / "managed" / "demo" / "kimi.plugin.json"),
              R"({"name":"demo","version":"1.0.0","skills":"./skills"})");
    std::set<std::string> managed;
    for (const auto& e : fs::directory_iterator(home / "plugins" / "managed")) managed.insert(e.path().filename().string());
    EXPECT_EQ(managed, std::set<std::string>{"demo"});
    EXPECT_EQ(slurp(home / "plugins" / "installed.json"), registry);
    server.set(target + ".zip", {404, ""});
  }

  ASSERT_EQ(call("kimi_uninstall_plugin", {{"pluginId", "demo"}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(call("kimi_list_plugins", Json::object())["ok"]["installed"], Json::array());
  EXPECT_EQ(call("kimi_uninstall_plugin", {{"pluginId", "demo"}}), Json({{"err", "not found: 插件未安装: demo"}}));
  EXPECT_TRUE(fs::exists(home / "plugins" / "managed" / "demo"));  // uninstall changes the registry only
}


TEST(KimiPluginsWs, KimiPaletteOfAWorkspaceShowsBuiltinsAndSkills) {
  TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path project = root.path() / "project";
  put(project / ".kimi-code" / "skills" / "ship" / "SKILL.md", "---\nname: ship\ndescription: Ship it\n---\n");
  put(home / ".agents" / "skills" / "lint" / "SKILL.md", "---\ndescription: Lint\n---\n");
  // An installed, enabled plugin whose skills folder holds one skill.
  const fs::path plugin = home / ".kimi-code" / "plugins" / "managed" / "tools";
  put(plugin / "kimi.plugin.json", R"({"name":"tools","version":"1","skills":"./skills"})");
  put(plugin / "skills" / "fmt" / "SKILL.md", "---\nname: fmt\n---\n");
  put(home / ".kimi-code" / "plugins" / "installed.json",
      R"({"version":1,"plugins":[{"id":"tools","root":")" + plugin.string() + R"("}]})");
  Program program(root.path(), {}, {{"KIMI_CODE_PLUGIN_MARKETPLACE_URL", "http://127.0.0.1:9/none"}});
  WsClient ws(program.port(), {program.token(), "", "", ""});
  Json opened = ws.call("open_workspace", {{"path", project.string()}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  Json list = ws.call("list_commands", {{"workspaceId", opened["ok"]["id"]}, {"cli", "kimi"}});
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  std::vector<std::string> got;
  for (const auto& e : list["ok"]) got.push_back(e["id"].get<std::string>() + "|" + e["source"].get<std::string>() + "|" +
                                                (e["skillScope"].is_null() ? "" : e["skillScope"].get<std::string>()));
  EXPECT_EQ(got, (std::vector<std::string>{"builtin:compact|builtin|", "builtin:init|builtin|", "skill:ship|skill|workspace",
                                           "skill:lint|skill|user", "skill:fmt|skill|plugin"}));
}

}  // namespace
}  // namespace tw::testing
