// The workspace file and tree commands through the real program over its WebSocket, on a
// real workspace folder: every command once, the refusals that keep writes inside the
// root, the asset route serving exactly what a preview allowed, and the trash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/program.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

class FilesCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<Program>(root_.path());
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));
    ws_dir_ = root_.path() / "project";
    outside_ = root_.path() / "outside";
    write(ws_dir_ / "src/main.rs", "fn main() {}\n");
    write(ws_dir_ / ".gitignore", "target/\n");
    fs::create_directories(ws_dir_ / "target");
    fs::create_directories(outside_);
    fs::create_directory_symlink(outside_, ws_dir_ / "escape");
    ws_id_ = ok("open_workspace", {{"path", ws_dir_.string()}})["id"];
  }

  Json call(const std::string& cmd, const Json& args) { return ws_->call(cmd, args, 30s); }
  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }
  std::string err(const std::string& cmd, const Json& args) { return ws_->err(cmd, args, 30s); }
  Json rel(const std::string& p, Json more = Json::object()) {
    more["wsId"] = ws_id_;
    more["relPath"] = p;
    return more;
  }

  TempDir root_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
  fs::path ws_dir_, outside_;
  int64_t ws_id_ = 0;
};

TEST_F(FilesCommandsTest, EveryCommandOnARealWorkspace) {
  // Tree.
  Json top = ok("list_workspace_dir", rel(""));
  ASSERT_EQ(top.size(), 4u) << top.dump();
  EXPECT_EQ(top[0], (Json{{"name", "src"}, {"relPath", "src"}, {"isDir", true}, {"isIgnored", false}}));
  EXPECT_EQ(top[1], (Json{{"name", "target"}, {"relPath", "target"}, {"isDir", true}, {"isIgnored", true}}));
  EXPECT_EQ(top[2]["name"], ".gitignore");
  EXPECT_EQ(top[3], (Json{{"name", "escape"}, {"relPath", "escape"}, {"isDir", false}, {"isIgnored", false}}));
  EXPECT_EQ(ok("workspace_abs_path", rel("src/main.rs")), (ws_dir_ / "src/main.rs").string());

  // Text.
  Json text = ok("read_text", rel("src/main.rs"));
  EXPECT_EQ(text, (Json{{"text", "fn main() {}\n"}, {"byteLen", 13}}));
  ok("write_text", rel("src/main.rs", {{"content", "fn main() { println!(\"你好\"); }\n"}}));
  EXPECT_EQ(slurp(ws_dir_ / "src/main.rs"), "fn main() { println!(\"你好\"); }\n");
  ok("write_text_abs", {{"absPath", (ws_dir_ / "notes.md").string()}, {"content", "# n\n"}});
  EXPECT_EQ(ok("read_text_abs", {{"absPath", (ws_dir_ / "notes.md").string()}})["text"], "# n\n");
  write(ws_dir_ / "blob.bin", std::string("\0\1\2", 3));
  EXPECT_EQ(err("read_text", rel("blob.bin")), "binary file: blob.bin");

  // Bytes.
  EXPECT_EQ(err("write_file_base64", rel("img/a.png", {{"dataBase64", "iVBORw=="}, {"backup", false}})),
            "invalid input: parent dir does not exist: " + (ws_dir_ / "img").string());
  EXPECT_EQ(err("write_file_base64", rel("a.png", {{"dataBase64", "iVBO Rw=="}, {"backup", false}})),
            "invalid input: invalid base64: Invalid symbol 32, offset 4.");
  fs::create_directories(ws_dir_ / "img");
  ok("write_file_base64", rel("img/a.png", {{"dataBase64", "iVBORw=="}, {"backup", false}}));
  ok("write_file_base64_abs", {{"absPath", (ws_dir_ / "img/a.png").string()}, {"dataBase64", "AAEC"}, {"backup", true}});
  EXPECT_EQ(slurp(ws_dir_ / "img/a.png.bak"), "\x89PNG");
  Json b64 = ok("read_file_base64", {{"absPath", (ws_dir_ / "img/a.png").string()}});
  EXPECT_EQ(b64, (Json{{"mime", "image/png"}, {"dataBase64", "AAEC"}, {"bytes", 3}}));

  // Stats and locating.
  EXPECT_EQ(ok("stat_workspace_file", rel("img/a.png")), (Json{{"exists", true}, {"isFile", true}}));
  EXPECT_EQ(ok("stat_path", {{"absPath", (ws_dir_ / "img").string()}}), (Json{{"exists", true}, {"isFile", false}}));
  EXPECT_EQ(ok("locate_in_workspaces", {{"absPath", (ws_dir_ / "img/a.png").string()}}),
            (Json{{"wsId", ws_id_}, {"relPath", "img/a.png"}}));
  EXPECT_EQ(ok("locate_in_workspaces", {{"absPath", (outside_ / "x").string()}}), nullptr);

  // Creating and renaming.
  ok("create_dir", rel("docs/api"));
  ok("create_file", rel("docs/api/index.md"));
  EXPECT_EQ(err("create_file", rel("docs/api/index.md")), "invalid input: 已存在同名文件/夹");
  ok("rename_file", rel("docs/api/index.md", {{"newName", "README.md"}}));
  EXPECT_TRUE(fs::exists(ws_dir_ / "docs/api/README.md"));

  // Previews: the answered path is served by the asset route, its neighbour is not.
  std::string shown = ok("preview_src", rel("img/a.png"));
  EXPECT_EQ(shown, (ws_dir_ / "img/a.png").string());
  auto served = http_request(program_->port(), "/asset?path=" + escape(shown) + "&token=" + program_->token());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, std::string("\0\1\2", 3));
  auto neighbour = http_request(program_->port(),
                                "/asset?path=" + escape((ws_dir_ / "img/a.png.bak").string()) + "&token=" + program_->token());
  EXPECT_EQ(neighbour.status, 404);
  EXPECT_EQ(ok("preview_src_abs", {{"absPath", (ws_dir_ / "notes.md").string()}}), (ws_dir_ / "notes.md").string());
  EXPECT_EQ(err("preview_src", rel("img")), "invalid input: not a file: img");
  ok("allow_asset_dir", {{"dirPath", (ws_dir_ / "docs").string()}});
  EXPECT_EQ(http_request(program_->port(), "/asset?path=" + escape((ws_dir_ / "docs/api/README.md").string()) +
                                               "&token=" + program_->token())
                .status,
            200);

  // Trash: the file leaves the workspace and is found in the user's trash.
  ok("delete_to_trash", rel("docs/api/README.md"));
  EXPECT_FALSE(fs::exists(ws_dir_ / "docs/api/README.md"));
  fs::path trash = root_.path() / "data/Trash";
  EXPECT_TRUE(fs::exists(trash / "files/README.md"));
  std::string info = slurp(trash / "info/README.md.trashinfo");
  EXPECT_NE(info.find("Path=" + (ws_dir_ / "docs/api/README.md").string()), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos);
}

TEST_F(FilesCommandsTest, HostilePathsNeverReachOutsideTheRoot) {
  const std::string hostile[] = {
      "../outside/x.txt", "src/../../outside/x.txt", "..\\outside\\x.txt", (outside_ / "x.txt").string(),
      "escape/x.txt",     "escape/deeper/x.txt",     "escape",
  };
  for (const auto& p : hostile) {
    SCOPED_TRACE(p);
    EXPECT_EQ(err("write_text", rel(p, {{"content", "x"}})).rfind("invalid input: ", 0), 0u);
    EXPECT_EQ(err("write_file_base64", rel(p, {{"dataBase64", "eA=="}, {"backup", true}})).rfind("invalid input: ", 0), 0u);
    EXPECT_EQ(err("create_file", rel(p)).rfind("invalid input: ", 0), 0u);
    EXPECT_EQ(err("create_dir", rel(p + "/d")).rfind("invalid input: ", 0), 0u);
    EXPECT_EQ(err("read_text", rel(p)).rfind("invalid input: ", 0), 0u);
    EXPECT_EQ(err("delete_to_trash", rel(p)).rfind("invalid input: ", 0), 0u);
    EXPECT_EQ(err("rename_file", rel(p, {{"newName", "n"}})).rfind("invalid input: ", 0), 0u);
    EXPECT_EQ(err("list_workspace_dir", rel(p)).rfind("invalid input: ", 0), 0u);
  }
  // A NUL is refused before any body runs.
  EXPECT_NE(err("write_text", rel(std::string("a\0b", 3), {{"content", "x"}})), "");
  EXPECT_TRUE(fs::is_empty(outside_));
  // The workspace itself is never renamed or trashed.
  EXPECT_EQ(err("delete_to_trash", rel("")), "invalid input: the workspace root itself cannot be renamed or moved to the trash");
  EXPECT_EQ(err("rename_file", rel("", {{"newName", "gone"}})),
            "invalid input: the workspace root itself cannot be renamed or moved to the trash");
  EXPECT_TRUE(fs::exists(ws_dir_ / "src/main.rs"));
}

TEST_F(FilesCommandsTest, OpenFilesWatchReportsAnOutsideChange) {
  const std::string main_rs = (ws_dir_ / "src/main.rs").string();
  ok("open_files_watch_set", {{"paths", Json::array({main_rs})}});
  write(ws_dir_ / "src/main.rs", "changed outside\n");
  write(ws_dir_ / "src/other.rs", "not open\n");
  std::optional<Json> event;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!event && std::chrono::steady_clock::now() < deadline) {
    auto e = ws_->next_event(500ms);
    if (e && (*e)["event"] == "openfiles/changed") event = (*e)["payload"];
  }
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, Json::array({main_rs}));
  // Our own save through write_text is a change on disk too.
  ok("write_text", rel("src/main.rs", {{"content", "saved\n"}}));
  event.reset();
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!event && std::chrono::steady_clock::now() < deadline) {
    auto e = ws_->next_event(500ms);
    if (e && (*e)["event"] == "openfiles/changed") event = (*e)["payload"];
  }
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, Json::array({main_rs}));
}

TEST_F(FilesCommandsTest, ListFilesThenOneFilesChangedAfterABurst) {
  Json list = ok("list_files", {{"workspaceId", ws_id_}});
  std::set<std::string> rels;
  for (const auto& h : list) rels.insert(h["relPath"].get<std::string>());
  EXPECT_EQ(rels, (std::set<std::string>{"src/main.rs", ".gitignore"}));  // target/ is pruned, escape is a link
  for (int i = 0; i < 5; ++i) {
    write(ws_dir_ / ("src/gen" + std::to_string(i) + ".rs"), "x");
    std::this_thread::sleep_for(40ms);
  }
  write(ws_dir_ / "target/debug/ignored.o", "x");
  std::vector<Json> events;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = ws_->next_event(200ms);
    if (e && (*e)["event"] == "files/changed") events.push_back((*e)["payload"]);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].size(), 7u);
}

// Deep search over session files in the program's HOME: a rollout the real Codex CLI wrote
// (kept as a fixture of the Codex driver) and a Claude Code transcript.
// A FIFO is refused at once instead of waiting for a writer, and a slow command on one
// connection (a listing of a tree at the palette's cap) never holds up another window's
// calls: the second connection is answered while the listing is still being built.
TEST_F(FilesCommandsTest, NoFileCommandHoldsUpTheOthers) {
  ASSERT_EQ(::mkfifo((ws_dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(err("read_text", rel("pipe")), "invalid input: not a regular file: " + (ws_dir_ / "pipe").string());
  EXPECT_EQ(err("read_text_abs", {{"absPath", (ws_dir_ / "pipe").string()}}),
            "invalid input: not a regular file: " + (ws_dir_ / "pipe").string());
  EXPECT_TRUE(err("read_file_base64", {{"absPath", (ws_dir_ / "pipe").string()}}).starts_with("not a regular file: "));

  for (int d = 0; d < 100; ++d) {
    fs::path dir = ws_dir_ / "big" / std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 500; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".txt"));
  }
  WsClient::Options o;
  o.query_token = program_->token();
  o.origin = "http://127.0.0.1:" + std::to_string(program_->port());
  WsClient second(program_->port(), o);
  ASSERT_TRUE(second.call("list_workspaces", Json::object()).contains("ok"));

  ws_->send_text(Json{{"id", 9001}, {"cmd", "list_files"}, {"args", {{"workspaceId", ws_id_}}}}.dump());
  std::this_thread::sleep_for(5ms);  // let the listing start before the second call
  Json listed = second.call("list_workspaces", Json::object());
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"].size(), 1u);
  // Answered while the listing runs: its answer has not come yet.
  std::optional<Json> files;
  while (auto m = ws_->next_message(1ms)) {
    if (m->value("id", 0) == 9001) files = std::move(m);
  }
  EXPECT_FALSE(files.has_value()) << "the listing ended before the second call was answered";
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !files && std::chrono::steady_clock::now() < deadline;) {
    if (auto m = ws_->next_message(1s); m && m->value("id", 0) == 9001) files = std::move(m);
  }
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ((*files)["ok"].size(), 50000u);
}

TEST_F(FilesCommandsTest, DeepSearchFindsTitlesAndSessionMessages) {
  const std::string thread = "01a286dc-283e-7581-8078-cf2d40bade74";
  fs::path rollout = root_.path() / "home/.codex/sessions/2026/12/18" /
                     ("rollout-2026-12-18T01-55-04-" + thread + ".jsonl");
  fs::create_directories(rollout.parent_path());
  {
    // The real rollout, then the message events the history reader takes its lines from.
    std::ifstream in(fs::path(TW_SOURCE_DIR) / "src/drivers/codex/testdata/rollout_turns.jsonl", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text += Json{{"timestamp", "2026-12-18T02:00:00.000Z"}, {"type", "event_msg"},
                 {"payload", {{"type", "user_message"}, {"message", "hello there, codex"}}}}.dump() + "\n";
    write(rollout, text);
  }

  const std::string sid = "5f0c2c1e-0000-4000-8000-000000000001";
  std::string project;
  for (char c : ws_dir_.string()) project += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  auto line = [](std::string type, std::string uuid, Json message) {
    return Json{{"type", type}, {"uuid", uuid}, {"timestamp", "2026-12-18T01:00:00Z"}, {"message", message}}.dump() + "\n";
  };
  write(root_.path() / "home/.claude/projects" / project / (sid + ".jsonl"),
        line("user", "u1", {{"role", "user"}, {"content", "请把登录页面的 bug 修一下"}}) +
            line("assistant", "a1",
                 {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "Fixed the login bug in auth.ts"}}})}}));

  Json created = ok("import_sessions", {{"workspaceId", ws_id_},
                                        {"sessions",
                                         {{{"cli_kind", "codex"}, {"session_id", thread}, {"title", "Codex greeting"}},
                                          {{"cli_kind", "claude"}, {"session_id", sid}, {"title", "登录修复"}}}}});
  ASSERT_EQ(created.size(), 2u);

  struct Case {
    std::string query;
    std::vector<std::string> titles;  // hits in order
  };
  const Case cases[] = {
      {"HELLO there", {"Codex greeting"}},
      {"登录", {"登录修复"}},
      {"login 登录", {}},  // no title and no single message holds both
      {"bug", {"登录修复"}},
      {"   ", {}},
      {"\"quoted\" nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json r = ok("deep_search", {{"query", c.query}, {"includeArchived", false}});
    EXPECT_EQ(r["query"], c.query);
    EXPECT_EQ(r["truncated"], false);
    std::vector<std::string> titles;
    for (const auto& h : r["hits"]) titles.push_back(h["title"]);
    EXPECT_EQ(titles, c.titles) << r.dump(1);
  }
  Json r = ok("deep_search", {{"query", "hello"}, {"includeArchived", false}});
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["cli_kind"], "codex");
  EXPECT_FALSE(r["hits"][0]["snippets"].empty());
  EXPECT_EQ(r["hits"][0]["snippets"][0]["role"], "user");
  r = ok("deep_search", {{"query", "登录 bug"}, {"includeArchived", false}});
  EXPECT_EQ(r["hits"][0]["snippets"], (Json::array({{{"chat_index", 0}, {"role", "user"}, {"text", "请把登录页面的 bug 修一下"}}})));
}

}  // namespace
}  // namespace tw::testing
