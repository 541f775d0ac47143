// The workspace panel's git commands through the real program over its WebSocket, on real
// repositories with a local bare "origin": every command's snapshot or list, refusals of
// option-like names, and the repository watcher's git/changed events.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/program.h"
#include "support/ws_client.h"
#include "testkit/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// git with a fixed identity and no user configuration; true when it exits 0.
std::string git(const fs::path& cwd, std::vector<std::string> args, bool* ok = nullptr) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c;
    for (auto& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    execvp(c[0], c.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ok) *ok = success;
  EXPECT_TRUE(ok || success) << "git failed in " << cwd;
  return text;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class GitCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<Program>(
        root_.path(), std::vector<std::string>{},
        std::map<std::string, std::string>{{"GIT_CONFIG_NOSYSTEM", "1"},
                                           {"GIT_AUTHOR_NAME", "t"},
                                           {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                                           {"GIT_COMMITTER_NAME", "t"},
                                           {"GIT_COMMITTER_EMAIL", "t@example.invalid"}});
    WsClient::Options o;
    o.cookie_token = program_->token();
    o.query_token = program_->token();
    o.origin = "http://127.0.0.1:" + std::to_string(program_->port());
    ws_ = std::make_unique<WsClient>(program_->port(), o);

    origin_ = root_.path() / "origin.git";
    fs::create_directories(origin_);
    git(origin_, {"init", "-q", "--bare", "-b", "main"});
    repo_ = root_.path() / "repo";
    fs::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    write(repo_ / "a.txt", "a\n");
    git(repo_, {"add", "-A"});
    git(repo_, {"commit", "-q", "-m", "one"});
    git(repo_, {"remote", "add", "origin", origin_.string()});
    git(repo_, {"push", "-q", "-u", "origin", "main"});
    ws_id_ = ok("open_workspace", {{"path", repo_.string()}})["id"];
  }

  Json call(const std::string& cmd, const Json& args) { return ws_->call(cmd, args, 60s); }
  Json ok(const std::string& cmd, const Json& args) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << " " << args.dump() << ": " << r.dump();
    return r.value("ok", Json());
  }
  std::string err(const std::string& cmd, const Json& args) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("err")) << cmd << " " << args.dump() << ": " << r.dump();
    return r.value("err", std::string());
  }
  // git/changed events arriving within `window`.
  std::vector<Json> changed_events(std::chrono::milliseconds window) {
    std::vector<Json> out;
    auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto e = ws_->next_event(left);
      if (!e) break;
      if ((*e)["event"] == "git/changed") out.push_back((*e)["payload"]);
    }
    return out;
  }

  TempDir root_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
  fs::path origin_, repo_;
  int64_t ws_id_ = 0;
};

TEST_F(GitCommandsTest, EachCommandAnswersTheFreshState) {
  Json s = ok("git_refresh", {{"workspaceId", ws_id_}});
  EXPECT_TRUE(s["enabled"]);
  EXPECT_EQ(s["current"], "main");
  EXPECT_TRUE(s["hasUpstream"]);
  EXPECT_EQ(s["remotes"][0]["name"], "origin/main");

  s = ok("git_create_and_checkout", {{"workspaceId", ws_id_}, {"name", "feat"}});
  EXPECT_EQ(s["current"], "feat");
  write(repo_ / "b.txt", "b\nb\n");
  s = ok("git_refresh", {{"workspaceId", ws_id_}});
  EXPECT_EQ(s["dirtyFiles"], Json::array({"b.txt"}));
  EXPECT_EQ(s["workingInsertions"], 2);
  s = ok("git_commit", {{"workspaceId", ws_id_}, {"message", "add b"}});
  EXPECT_EQ(s["dirtyCount"], 0);
  EXPECT_EQ(s["unpushedCount"], 1);
  s = ok("git_push", {{"workspaceId", ws_id_}});
  EXPECT_TRUE(s["hasUpstream"]);
  EXPECT_EQ(s["unpushedCount"], 0);
  EXPECT_EQ(trimmed(git(origin_, {"rev-parse", "feat"})), trimmed(git(repo_, {"rev-parse", "HEAD"})));

  git(repo_, {"push", "-q", "origin", "main:only-remote"});
  git(repo_, {"fetch", "-q"});
  s = ok("git_checkout", {{"workspaceId", ws_id_}, {"name", "only-remote"}, {"track", true}});
  EXPECT_EQ(s["current"], "only-remote");
  s = ok("git_checkout", {{"workspaceId", ws_id_}, {"name", "main"}, {"track", false}});
  EXPECT_EQ(s["current"], "main");

  // Worktrees: added, listed, used as the folder of refresh/commit/push, removed.
  Json list = ok("git_worktree_add", {{"workspaceId", ws_id_},
                                      {"path", ".claude/worktrees/w 1"},
                                      {"branch", "wt1"},
                                      {"base", "main"},
                                      {"createBranch", true}});
  ASSERT_EQ(list.size(), 2u);
  const std::string wt = list[1]["path"];
  EXPECT_EQ(wt, (fs::canonical(repo_) / ".claude/worktrees/w 1").string());
  EXPECT_EQ(list[1]["branch"], "wt1");
  EXPECT_EQ(ok("git_worktree_list", {{"workspaceId", ws_id_}}), list);
  EXPECT_NE(git(repo_, {"worktree", "list"}).find("[wt1]"), std::string::npos);
  std::ifstream exclude(repo_ / ".git/info/exclude");
  std::string ex((std::istreambuf_iterator<char>(exclude)), {});
  EXPECT_NE(ex.find("/.claude/worktrees/\n"), std::string::npos);

  s = ok("git_refresh", {{"workspaceId", ws_id_}, {"worktreePath", wt}});
  EXPECT_EQ(s["current"], "wt1");
  write(fs::path(wt) / "in-wt.txt", "x\n");
  s = ok("git_commit", {{"workspaceId", ws_id_}, {"message", "in wt"}, {"worktreePath", wt}});
  EXPECT_EQ(s["current"], "wt1");
  s = ok("git_push", {{"workspaceId", ws_id_}, {"worktreePath", wt}});
  EXPECT_TRUE(s["hasUpstream"]);
  s = ok("git_refresh", {{"workspaceId", ws_id_}});
  bool marked = false;
  for (auto& b : s["locals"]) marked = marked || (b["name"] == "wt1" && b["worktreePath"] == wt);
  EXPECT_TRUE(marked);

  list = ok("git_worktree_remove", {{"workspaceId", ws_id_}, {"path", wt}, {"force", false}});
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(git(repo_, {"worktree", "list", "--porcelain"}).find("wt1"), std::string::npos);
}

TEST_F(GitCommandsTest, BadInputIsRefusedBeforeGitRuns) {
  write(repo_ / "keep.txt", "work in progress\n");
  struct Case {
    std::string cmd;
    Json args;
    std::string want;
  };
  const Json id = ws_id_;
  const std::vector<Case> cases = {
      {"git_checkout", {{"workspaceId", id}, {"name", "-f"}, {"track", false}}, "invalid input: branch name: -f"},
      {"git_checkout", {{"workspaceId", id}, {"name", "@{-1}"}, {"track", false}}, "invalid input: branch name: @{-1}"},
      {"git_create_and_checkout", {{"workspaceId", id}, {"name", "a..b"}}, "invalid input: branch name: a..b"},
      {"git_create_and_checkout", {{"workspaceId", id}, {"name", "with space"}}, "invalid input: branch name: with space"},
      {"git_create_and_checkout", {{"workspaceId", id}, {"name", "ctl\x01x"}}, "invalid input: branch name: ctl\x01x"},
      {"git_worktree_add",
       {{"workspaceId", id}, {"path", "--detach"}, {"branch", "x"}, {"createBranch", true}},
       "invalid input: worktree path: --detach"},
      {"git_worktree_remove", {{"workspaceId", id}, {"path", "-f"}, {"force", false}}, "invalid input: worktree path: -f"},
      {"git_commit", {{"workspaceId", 987654}, {"message", "m"}}, "not found: workspace 987654"},
      {"git_push", {{"workspaceId", 987654}}, "not found: workspace 987654"},
      {"git_worktree_list", {{"workspaceId", 987654}}, "not found: workspace 987654"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    EXPECT_EQ(err(c.cmd, c.args), c.want);
  }
  EXPECT_TRUE(fs::exists(repo_ / "keep.txt"));

  // Refresh never fails for a missing workspace: the disabled snapshot.
  for (const Json& args : {Json::object(), Json{{"workspaceId", 987654}}}) {
    Json s = ok("git_refresh", args);
    EXPECT_FALSE(s["enabled"]);
    EXPECT_TRUE(s["current"].is_null());
  }
  // A workspace that is no repository.
  fs::create_directories(root_.path() / "plain");
  const int64_t plain = ok("open_workspace", {{"path", (root_.path() / "plain").string()}})["id"];
  EXPECT_FALSE(ok("git_refresh", {{"workspaceId", plain}})["enabled"]);
  EXPECT_EQ(err("git_commit", {{"workspaceId", plain}, {"message", "m"}}), "not a git repository");
}

TEST_F(GitCommandsTest, ChangedOncePerBurstAndNotForDroppedPaths) {
  ok("git_refresh", {{"workspaceId", ws_id_}});
  changed_events(600ms);  // whatever the refresh itself stirred up

  // A burst of edits: one event, about 300 ms after the last.
  for (int i = 0; i < 10; ++i) {
    write(repo_ / ("burst" + std::to_string(i) + ".txt"), "x\n");
    std::this_thread::sleep_for(20ms);
  }
  auto events = changed_events(2s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["wsId"], ws_id_);
  EXPECT_EQ(events[0]["snapshot"]["dirtyCount"], 10);

  // Paths inside .git other than HEAD, refs and worktrees: nothing.
  write(repo_ / ".git" / "objects" / "zz" / "junk", "x");
  write(repo_ / ".git" / "logs" / "extra", "x");
  write(repo_ / ".git" / "FETCH_HEAD", "x");
  EXPECT_TRUE(changed_events(1500ms).empty());

  // A commit made outside the program moves a reference: one event.
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-q", "-m", "burst"});
  events = changed_events(2s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["snapshot"]["dirtyCount"], 0);

  // Refresh without a workspace stops the events.
  ok("git_refresh", Json::object());
  write(repo_ / "after.txt", "x\n");
  EXPECT_TRUE(changed_events(1500ms).empty());
}

}  // namespace
}  // namespace tw::testing
