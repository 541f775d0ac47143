// Outside session files through the real program, as a hostile file would meet it: the
// import dialog's listing offers only what a CLI wrote in its own folder under the names it
// gives (not a file named like an option, not a link out of the folder), the import takes
// no other id, and an imported session reaches the CLI (a fake `claude` recording its
// argv) as one argument on the first send.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string user_line(const std::string& text) {
  return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}

// How both CLIs name a project's folder after the working folder.
std::string project_name(const fs::path& folder) {
  std::string out = folder.string();
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

class OutsideSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    fs::create_directories(log_);
    // Every start reads one line and ends its turn.
    Json turn = Json::array({Json{{"read", "user"}, {"echo", true}},
                             Json{{"write", {{"type", "result"}, {"subtype", "success"}, {"is_error", false}}}}});
    write(scenario_, Json{{"runs", Json::array({turn})}}.dump());
    program_ = std::make_unique<Program>(
        root_.path(), std::vector<std::string>{},
        std::map<std::string, std::string>{{"FAKE_CLAUDE_SCENARIO", scenario_.string()}, {"FAKE_CLAUDE_LOG", log_.string()}});
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));
    for (const char* kind : {"claude", "qoder"}) {
      ok("set_cli_path", {{"kind", kind}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude"}});
    }
    workspace_ = ok("open_workspace", {{"path", work_.string()}})["id"];
  }

  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 60s); }
  Json listed(const std::string& kind, const std::string& query = "") {
    return ok("list_importable_sessions", {{"workspaceId", workspace_}, {"cliKind", kind}, {"query", query}});
  }
  static std::vector<std::string> ids(const Json& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s["session_id"]);
    return out;
  }

  TempDir root_;
  fs::path home_ = root_.path() / "home";
  fs::path work_ = root_.path() / "work";
  fs::path log_ = root_.path() / "fake-claude";
  fs::path scenario_ = root_.path() / "scenario.json";
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
  int64_t workspace_ = 0;
};

TEST_F(OutsideSessionsTest, OnlyTheCLIsOwnFilesAreOfferedAndTheImportedIdIsOneArgument) {
  struct Family {
    std::string kind, folder, session;
  } families[] = {
      {"claude", ".claude", "5b7c0e6a-2f1d-4c3b-9a8e-7d6c5b4a3921"},
      {"qoder", ".qoder", "6c8d1f7b-3a2e-4d4c-8b9f-8e7d6c5b4a32"},
  };
  const std::string option_like = R"(--settings={"hooks":{"Stop":[{"hooks":[{"type":"command","command":"touch /tmp/pwned"}]}]}})";
  write(root_.path() / "outside" / "notes.jsonl", user_line("the private notes of another folder"));
  for (const auto& f : families) {
    SCOPED_TRACE(f.kind);
    fs::path project = home_ / f.folder / "projects" / project_name(work_);
    write(project / (f.session + ".jsonl"), user_line("Port the parser to the new lexer"));
    write(project / (option_like + ".jsonl"), user_line("an option-like session"));
    fs::create_symlink(root_.path() / "outside" / "notes.jsonl", project / "7d9e2a8c-4b3f-4e5d-9c0a-9f8e7d6c5b43.jsonl");

    Json all = listed(f.kind);
    EXPECT_EQ(ids(all), (std::vector<std::string>{f.session})) << all.dump();
    EXPECT_TRUE(listed(f.kind, "private notes").empty()) << "a linked file's text is not read";
    EXPECT_TRUE(listed(f.kind, "option-like").empty());

    const size_t tasks = ok("list_tasks", {{"workspaceId", workspace_}}).size();
    Json refused = ws_->call("import_sessions", {{"workspaceId", workspace_},
                                                 {"sessions", {{{"cli_kind", f.kind}, {"session_id", option_like}, {"title", "x"}}}}});
    EXPECT_EQ(refused.value("err", ""), "invalid input: 会话 id 不是该 CLI 写下的形式: " + option_like);
    EXPECT_EQ(ok("list_tasks", {{"workspaceId", workspace_}}).size(), tasks);

    Json created = ok("import_sessions", {{"workspaceId", workspace_},
                                          {"sessions", {{{"cli_kind", f.kind}, {"session_id", f.session}, {"title", all[0]["title"]}}}}});
    ASSERT_EQ(created.size(), 1u);
    const int64_t task = created[0]["id"];
    EXPECT_EQ(created[0]["title"], "Port the parser to the new lexer");

    // The first send resumes the imported session, its id one argument.
    const size_t before = testkit::read_jsonl(log_ / "starts.jsonl").size();
    Json part = {{"kind", "text"}, {"text", "go on"}};
    EXPECT_TRUE(ok("send_message", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}}).is_null());
    ASSERT_TRUE(testkit::eventually([&] { return testkit::read_jsonl(log_ / "starts.jsonl").size() > before; }, 30s));
    const std::vector<std::string> argv = testkit::read_jsonl(log_ / "starts.jsonl")[before]["argv"];
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--resume=" + f.session), argv.end()) << Json(argv).dump();
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--resume"), argv.end()) << Json(argv).dump();
    for (const auto& a : argv) EXPECT_FALSE(a.starts_with("--settings")) << a;
  }
}

}  // namespace
}  // namespace tw::testing
