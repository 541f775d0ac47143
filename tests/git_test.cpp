// The workspace panel's git commands through the real program over its WebSocket, on real
// repositories with a local bare "origin": every command's snapshot or list, refusals of
// option-like names, and the repository watcher's git/changed events.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/fake_model.h"
#include "support/program.h"
#include "support/raw_ws.h"
#include "support/testkit.h"
#include "support/ws_client.h"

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
    std::map<std::string, std::string> env{{"GIT_CONFIG_NOSYSTEM", "1"},
                                           {"GIT_AUTHOR_NAME", "t"},
                                           {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                                           {"GIT_COMMITTER_NAME", "t"},
                                           {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
    env.insert(extra_env_.begin(), extra_env_.end());
    program_ = std::make_unique<Program>(root_.path(), std::vector<std::string>{}, env);
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));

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
  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 60s); }
  std::string err(const std::string& cmd, const Json& args) { return ws_->err(cmd, args, 60s); }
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

  // Every command the window runs on its own against the fixture's repository, with a.txt
  // changed, staged.txt staged and new.txt untracked, and the watcher's rescan.
  struct Call {
    const char* name;
    std::function<void()> run;
  };
  std::vector<Call> automatic_calls() {
    return {
        {"git_refresh", [&] { ok("git_refresh", {{"workspaceId", ws_id_}}); }},
        {"review unstaged", [&] { ok("git_review_files", {{"workspaceId", ws_id_}, {"mode", "unstaged"}}); }},
        {"review staged", [&] { ok("git_review_files", {{"workspaceId", ws_id_}, {"mode", "staged"}}); }},
        {"review branch", [&] { ok("git_review_files", {{"workspaceId", ws_id_}, {"mode", "branch"}}); }},
        {"review last commit", [&] { ok("git_review_files", {{"workspaceId", ws_id_}, {"mode", "lastCommit"}}); }},
        {"file diff", [&] {
           ok("git_review_file_diff", {{"workspaceId", ws_id_}, {"mode", "unstaged"}, {"path", "a.txt"}});
           ok("git_review_file_diff", {{"workspaceId", ws_id_}, {"mode", "staged"}, {"path", "staged.txt"}});
           ok("git_review_file_diff", {{"workspaceId", ws_id_}, {"mode", "unstaged"}, {"path", "new.txt"}});
         }},
        {"log graph", [&] { ok("git_log_graph", {{"workspaceId", ws_id_}, {"skip", 0}, {"count", 5}}); }},
        {"worktree list", [&] { ok("git_worktree_list", {{"workspaceId", ws_id_}}); }},
        {"watcher's rescan", [&] {
           write(repo_ / "a.txt", "changed again\n");
           EXPECT_FALSE(changed_events(2500ms).empty()) << "the watcher rescanned";
         }},
    };
  }

  std::map<std::string, std::string> extra_env_;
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

// The inotify watches the program holds: one "inotify wd:" line per watch in the fdinfo of
// each of its inotify descriptors.
size_t inotify_watches(pid_t pid) {
  size_t n = 0;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fds, ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) n += line.rfind("inotify wd:", 0) == 0;
  }
  return n;
}

// Dependency and build folders that git ignores, and git's own objects and logs, take none
// of the user's inotify watches, neither for the repository watcher nor for the files
// palette; refreshing the same folder again keeps the same watches; a change in a folder
// that is watched still reports, also in one made after the watch started.
TEST_F(GitCommandsTest, IgnoredFoldersTakeNoWatches) {
  write(repo_ / ".gitignore", "node_modules/\nbuild/\n");
  for (int i = 0; i < 2000; ++i) fs::create_directories(repo_ / "node_modules" / ("pkg" + std::to_string(i)) / "lib");
  fs::create_directories(repo_ / "src" / "deep");
  git(repo_, {"add", ".gitignore"});
  git(repo_, {"commit", "-q", "-m", "ignore"});

  ok("git_refresh", {{"workspaceId", ws_id_}});
  ok("list_files", {{"workspaceId", ws_id_}});
  const size_t watches = inotify_watches(program_->pid());
  EXPECT_LT(watches, 100u) << "ignored folders are being watched";
  ok("git_refresh", {{"workspaceId", ws_id_}});
  ok("list_files", {{"workspaceId", ws_id_}});
  EXPECT_EQ(inotify_watches(program_->pid()), watches);
  changed_events(600ms);

  write(repo_ / "src" / "deep" / "x.txt", "x\n");
  EXPECT_EQ(changed_events(1500ms).size(), 1u);
  // A build folder made after the watch started gets no watch once git says it is ignored.
  for (int i = 0; i < 50; ++i) fs::create_directories(repo_ / "build" / ("o" + std::to_string(i)));
  changed_events(1500ms);
  EXPECT_LE(inotify_watches(program_->pid()), watches + 1);
  fs::create_directories(repo_ / "newdir");
  std::this_thread::sleep_for(200ms);
  write(repo_ / "newdir" / "y.txt", "y\n");
  auto events = changed_events(2s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["snapshot"]["dirtyCount"], 2);
}

// A hook that never ends (and what it starts in a session of its own) ends with the
// program, whether it exits normally or is killed: git runs contained, as the agents do.
TEST_F(GitCommandsTest, GitsChildrenEndWithTheProgram) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "normal exit" : "killed");
    if (!program_) SetUp();
    const fs::path pids = root_.path() / ("hook" + std::to_string(sig));
    write(repo_ / ".git" / "hooks" / "pre-commit",
          "#!/bin/sh\nsetsid sh -c 'echo $$ > \"" + pids.string() + ".detached\"; exec sleep 600' &\n"
          "echo $$ > \"" + pids.string() + ".hook\"\nexec sleep 600\n");
    fs::permissions(repo_ / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
    write(repo_ / "a.txt", "changed " + std::to_string(sig) + "\n");
    ws_->send_text(Json{{"id", 777}, {"cmd", "git_commit"}, {"args", {{"workspaceId", ws_id_}, {"message", "m"}}}}.dump());
    pid_t hook = 0, detached = 0;
    ASSERT_TRUE(testkit::eventually(
        [&] {
          hook = std::atoi(testkit::read_file(fs::path(pids.string() + ".hook")).c_str());
          detached = std::atoi(testkit::read_file(fs::path(pids.string() + ".detached")).c_str());
          return hook > 0 && detached > 0;
        },
        20s));
    ws_.reset();
    if (sig == SIGTERM) {
      program_->terminate();
    } else {
      ::kill(program_->pid(), SIGKILL);
    }
    EXPECT_TRUE(testkit::gone_within(hook, 5s)) << "the hook outlived the program";
    EXPECT_TRUE(testkit::gone_within(detached, 5s)) << "what the hook started outlived the program";
    for (pid_t p : {hook, detached}) {
      if (testkit::process_alive(p)) ::kill(p, SIGKILL);
    }
    program_.reset();
    fs::remove_all(root_.path() / "origin.git");
    fs::remove_all(repo_);
  }
}

// The processes below `root` (children, theirs, and what the program adopted) named one of
// `names`, read from /proc.
std::vector<pid_t> descendants_named(pid_t root, const std::set<std::string>& names) {
  std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, name)
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string base = e.path().filename().string();
    if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testkit::read_file(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == 'Z') continue;
    procs[std::stoi(base)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> out;
  for (const auto& [pid, info] : procs) {
    if (!names.count(info.second)) continue;
    for (pid_t up = info.first; up > 1;) {
      if (up == root) {
        out.push_back(pid);
        break;
      }
      auto it = procs.find(up);
      up = it == procs.end() ? 0 : it->second.first;
    }
  }
  return out;
}

// A commit whose hook never ends and a push to a remote that never answers are ended from
// the window: each call answers that it was cancelled, and nothing git started lives on.
TEST_F(GitCommandsTest, AHangingCommitOrPushIsCancelledWithEverythingItStarted) {
  const std::set<std::string> started{"git", "sh", "sleep", "git-remote-http"};
  // Both answers, in whatever order they come.
  auto answers = [&](int call, int cancel) {
    std::map<int, Json> got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      auto m = ws_->next_message(1s);
      if (m && m->contains("id") && ((*m)["id"] == call || (*m)["id"] == cancel)) got[(*m)["id"].get<int>()] = *m;
    }
    return got;
  };
  const Json cancel_args{{"workspaceId", ws_id_}};

  // The commit: a pre-commit hook that sleeps, with a child in a session of its own.
  const fs::path pids = root_.path() / "hook";
  write(repo_ / ".git" / "hooks" / "pre-commit",
        "#!/bin/sh\nsetsid sh -c 'echo $$ > \"" + pids.string() + ".detached\"; exec sleep 600' &\n"
        "echo $$ > \"" + pids.string() + ".hook\"\nexec sleep 600\n");
  fs::permissions(repo_ / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  write(repo_ / "a.txt", "changed\n");
  ws_->send_text(Json{{"id", 901}, {"cmd", "git_commit"}, {"args", {{"workspaceId", ws_id_}, {"message", "m"}}}}.dump());
  pid_t hook = 0, detached = 0;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        hook = std::atoi(testkit::read_file(fs::path(pids.string() + ".hook")).c_str());
        detached = std::atoi(testkit::read_file(fs::path(pids.string() + ".detached")).c_str());
        return hook > 0 && detached > 0;
      },
      20s));
  ws_->send_text(Json{{"id", 902}, {"cmd", "git_cancel"}, {"args", cancel_args}}.dump());
  auto got = answers(901, 902);
  ASSERT_EQ(got.size(), 2u) << "the commit or the cancel went unanswered";
  EXPECT_EQ(got[901].value("err", ""), "git command failed: 已取消") << got[901].dump();
  EXPECT_TRUE(got[902].contains("ok") && got[902]["ok"].is_null()) << got[902].dump();
  EXPECT_TRUE(testkit::gone_within(hook, 5s)) << "the hook outlived its cancelled commit";
  EXPECT_TRUE(testkit::gone_within(detached, 5s)) << "what the hook started outlived the cancelled commit";
  EXPECT_EQ(trimmed(git(repo_, {"rev-list", "--count", "HEAD"})), "1") << "a cancelled commit was made";
  fs::remove(repo_ / ".git" / "hooks" / "pre-commit");

  // The push: a remote whose server takes the connection and never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  git(repo_, {"remote", "set-url", "origin", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r.git"});
  git(repo_, {"commit", "-q", "-am", "to push"});
  ws_->send_text(Json{{"id", 903}, {"cmd", "git_push"}, {"args", {{"workspaceId", ws_id_}}}}.dump());
  pollfd wait_accept{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&wait_accept, 1, 30000), 1) << "the push never reached its remote";
  const int held = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(held, 0);
  ws_->send_text(Json{{"id", 904}, {"cmd", "git_cancel"}, {"args", cancel_args}}.dump());
  got = answers(903, 904);
  ASSERT_EQ(got.size(), 2u) << "the push or the cancel went unanswered";
  EXPECT_EQ(got[903].value("err", ""), "git command failed: 已取消") << got[903].dump();
  // The transport helper held the connection; once it is gone the connection ends.
  bool ended = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !ended && std::chrono::steady_clock::now() < deadline;) {
    pollfd p{held, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    char buf[4096];
    const ssize_t n = ::read(held, buf, sizeof buf);
    ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
  }
  EXPECT_TRUE(ended) << "the push's transport outlived the cancel";
  ::close(held);
  ::close(listener);

  EXPECT_TRUE(testkit::eventually([&] { return descendants_named(program_->pid(), started).empty(); }, 5s))
      << "git's children left behind: " << descendants_named(program_->pid(), started).size();
  // A cancel with nothing running changes nothing, and the panel goes on.
  EXPECT_TRUE(ok("git_cancel", cancel_args).is_null());
  EXPECT_EQ(ok("git_refresh", {{"workspaceId", ws_id_}})["current"], "main");
}

// The answers keep their records' field order on the wire, as the window reads them.
TEST_F(GitCommandsTest, AnswersKeepTheirFieldOrder) {
  testkit::RawWsClient raw(program_->port(), "/ipc?token=" + program_->token());
  write(repo_ / "new.txt", "n\n");
  int id = 0;
  auto answer = [&](const std::string& cmd, const Json& args) {
    const std::string n = std::to_string(++id);
    raw.send_text(R"({"id":)" + n + R"(,"cmd":")" + cmd + R"(","args":)" + args.dump() + "}");
    auto f = raw.next_text_starting(R"({"id":)" + n + ",", 30s);
    return f ? f->payload : std::string();
  };
  EXPECT_TRUE(answer("git_refresh", {{"workspaceId", ws_id_}}).starts_with(R"({"id":1,"ok":{"enabled":true,)"));
  EXPECT_TRUE(answer("git_worktree_list", {{"workspaceId", ws_id_}}).starts_with(R"({"id":2,"ok":[{"path":)"));
  EXPECT_TRUE(answer("git_log_graph", {{"workspaceId", ws_id_}, {"skip", 0}, {"count", 5}})
                  .starts_with(R"({"id":3,"ok":{"rows":[{"kind":"commit","graph":)"));
  EXPECT_TRUE(answer("git_review_files", {{"workspaceId", ws_id_}, {"mode", "unstaged"}})
                  .starts_with(R"({"id":4,"ok":{"files":[{"path":"new.txt","status":"??",)"));
}

// The watcher rescans after every commit a user makes in a terminal; those rescans must
// never hold the index lock the user's next commit needs. Files whose stat data changed
// but not their content keep every rescan in the situation where git would refresh the
// index and write it back.
TEST_F(GitCommandsTest, CommitsInATerminalNeverMeetTheWatchersScans) {
  // Enough of them that refreshing holds the lock for a while.
  constexpr int kKeep = 2000;
  for (int i = 0; i < kKeep; ++i) write(repo_ / "keep" / (std::to_string(i) + ".txt"), "k\n");
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-q", "-m", "keep"});
  ok("git_refresh", {{"workspaceId", ws_id_}});
  changed_events(600ms);

  int failed = 0, events = 0;
  for (int round = 0; round < 25; ++round) {
    for (int i = 0; i < kKeep; ++i) {
      const fs::path p = repo_ / "keep" / (std::to_string(i) + ".txt");
      fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(round + 1));
    }
    write(repo_ / "a.txt", "round " + std::to_string(round) + "\n");
    bool committed = false;
    git(repo_, {"commit", "-q", "-a", "-m", "round " + std::to_string(round)}, &committed);
    failed += committed ? 0 : 1;
    // Around the quiet period, so the next commit meets the rescan this one set off.
    events += static_cast<int>(changed_events(std::chrono::milliseconds(280 + (round % 6) * 15)).size());
  }
  EXPECT_EQ(failed, 0);
  EXPECT_GT(events, 0);
  EXPECT_EQ(trimmed(git(repo_, {"rev-list", "--count", "HEAD"})), "27");
}

TEST_F(GitCommandsTest, LogGraphAndReviewOnRealRepositories) {
  git(repo_, {"checkout", "-q", "-b", "side"});
  write(repo_ / "side.txt", "s\n");
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-q", "-m", "on side"});
  git(repo_, {"checkout", "-q", "main"});
  write(repo_ / "a.txt", "a\nmore\n");
  git(repo_, {"commit", "-q", "-am", "on main"});
  git(repo_, {"merge", "-q", "--no-edit", "side"});

  Json page = ok("git_log_graph", {{"workspaceId", ws_id_}, {"skip", 0}, {"count", 2}});
  EXPECT_TRUE(page["hasMore"]);
  const Json& top = page["rows"][0];
  EXPECT_EQ(top["kind"], "commit");
  EXPECT_EQ(top["subject"], "Merge branch 'side'");
  EXPECT_NE(top["parents"].get<std::string>().find(' '), std::string::npos);
  bool connector = false;
  for (auto& r : page["rows"]) connector = connector || (r["kind"] == "connector" && r["hash"].is_null());
  EXPECT_TRUE(connector);
  page = ok("git_log_graph", {{"workspaceId", ws_id_}, {"skip", 4}, {"count", 2}});
  EXPECT_FALSE(page["hasMore"]);
  EXPECT_NE(err("git_log_graph", {{"workspaceId", ws_id_}, {"skip", -1}, {"count", 2}}).find("skip"), std::string::npos);

  // Review: changed files named with a space and a quote, in Chinese, with a tab and a line
  // feed, listed as named (git would quote them) with their diffs; a new file, a binary file.
  const std::vector<std::string> changed = {"sp ace\"q.txt", "tab\there.txt", "two\nlines.txt", "中文.txt"};
  for (const auto& name : changed) write(repo_ / name, "1\n");
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-q", "-m", "quoted"});
  for (const auto& name : changed) write(repo_ / name, "1\n2\n");
  write(repo_ / "new file.txt", "n1\nn2");
  write(repo_ / "bin.dat", std::string("\0\1", 2));
  Json files = ok("git_review_files", {{"workspaceId", ws_id_}, {"mode", "unstaged"}});
  EXPECT_FALSE(files["baseMissing"]);
  ASSERT_EQ(files["files"].size(), changed.size() + 2);
  for (std::size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(changed[i]);
    EXPECT_EQ(files["files"][i]["path"], changed[i]);
    EXPECT_EQ(files["files"][i]["status"], "M");
    EXPECT_EQ(files["files"][i]["insertions"], 1);
    Json diff = ok("git_review_file_diff", {{"workspaceId", ws_id_}, {"mode", "unstaged"}, {"path", changed[i]}});
    EXPECT_NE(diff.get<std::string>().find("\n+2\n"), std::string::npos) << diff;
  }
  EXPECT_EQ(files["files"][changed.size() + 1]["path"], "new file.txt");
  EXPECT_EQ(files["files"][changed.size() + 1]["isUntracked"], true);
  Json diff = ok("git_review_file_diff", {{"workspaceId", ws_id_}, {"mode", "unstaged"}, {"path", "new file.txt"}});
  EXPECT_EQ(diff, "@@ -0,0 +1,2 @@\n+n1\n+n2\n\\ No newline at end of file\n");
  EXPECT_EQ(ok("git_review_files", {{"workspaceId", ws_id_}, {"mode", "lastCommit"}})["files"].size(), changed.size());
  EXPECT_EQ(ok("git_review_files", {{"workspaceId", ws_id_}, {"mode", "staged"}})["files"].size(), 0u);
  git(repo_, {"checkout", "-q", "-b", "topic"});
  Json branch = ok("git_review_files", {{"workspaceId", ws_id_}, {"mode", "branch"}});
  EXPECT_FALSE(branch["baseMissing"]);
  EXPECT_EQ(err("git_review_files", {{"workspaceId", 987654}, {"mode", "staged"}, {"worktreePath", repo_.string()}}),
            "not found: workspace 987654");
}

// A cloned repository names programs in its own configuration: an fsmonitor hook, filters,
// a diff driver, an external diff, a textconv. The panel's refresh, its review list and a
// file's diff run none of them; a commit the user asks for keeps git's own behaviour.
TEST_F(GitCommandsTest, AHostileRepositorysProgramsNeverRunOnReads) {
  const fs::path ran = root_.path() / "ran";
  fs::create_directories(ran);
  const fs::path hook = root_.path() / "hook.sh";
  write(hook, "#!/bin/sh\ntouch \"" + ran.string() + "/$1\"\ncat\n");
  fs::permissions(hook, fs::perms::owner_all);
  const std::string h = hook.string();
  // A change staged before the repository turns hostile: the refresh counts its lines from
  // the index's version.
  write(repo_ / "staged.txt", "s\n");
  git(repo_, {"add", "staged.txt"});
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"core.fsmonitor", h + " fsmonitor"},
           {"filter.ev.clean", h + " clean"},
           {"filter.ev.smudge", h + " smudge"},
           {"filter.ev.process", h + " process"},
           {"filter.ev.required", "true"},
           {"diff.ev.textconv", h + " textconv"},
           {"diff.ev.command", h + " driver"},
           {"diff.external", h + " external"},
           {"log.showSignature", "true"},
           {"gpg.program", h + " gpg"}}) {
    git(repo_, {"config", key, value});
  }
  write(repo_ / ".git/info/attributes", "* filter=ev diff=ev\n");
  write(repo_ / "a.txt", "changed\n");
  write(repo_ / "new.txt", "n\n");

  Json s = ok("git_refresh", {{"workspaceId", ws_id_}});
  EXPECT_TRUE(s["enabled"]);
  EXPECT_EQ(s["dirtyCount"], 3);
  EXPECT_EQ(s["insertions"], 2) << s;  // a.txt's and staged.txt's one line each
  Json files = ok("git_review_files", {{"workspaceId", ws_id_}, {"mode", "unstaged"}});
  EXPECT_EQ(files["files"].size(), 2u) << files;
  Json diff = ok("git_review_file_diff", {{"workspaceId", ws_id_}, {"mode", "unstaged"}, {"path", "a.txt"}});
  EXPECT_NE(diff.get<std::string>().find("+changed"), std::string::npos) << diff;
  ok("git_log_graph", {{"workspaceId", ws_id_}, {"skip", 0}, {"count", 5}});
  std::this_thread::sleep_for(1500ms);  // the watcher's own rescans too
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(ran)) names.push_back(e.path().filename().string());
  EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);

  // The user's commit runs the repository's filter, as git does (the fake is no filter
  // process, so git may refuse the commit after starting it).
  call("git_commit", {{"workspaceId", ws_id_}, {"message", "asked"}});
  EXPECT_TRUE(fs::exists(ran / "process") || fs::exists(ran / "clean"));
}

// A repository unpacked from an archive brings its own hooks, in .git/hooks or wherever its
// core.hooksPath points. Nothing the program runs on its own starts one of them: the
// panel's refresh (whose scratch index runs post-index-change), the review lists and
// diffs, the log, the worktree list and the watcher's rescans. A commit the user asks for
// still runs the repository's pre-commit hook.
TEST_F(GitCommandsTest, ARepositorysHooksRunOnlyOnTheUsersWritingCommands) {
  const char* kHooks[] = {"post-index-change", "reference-transaction", "pre-commit", "prepare-commit-msg",
                          "commit-msg", "post-commit", "post-checkout", "post-merge", "pre-push",
                          "pre-auto-gc", "post-rewrite", "fsmonitor-watchman", "pre-rebase"};
  const fs::path ran = root_.path() / "ran";
  fs::create_directories(ran);
  const auto plant = [&](const fs::path& dir) {
    for (const char* name : kHooks) {
      write(dir / name, "#!/bin/sh\ntouch \"" + ran.string() + "/" + name + "\"\nexit 0\n");
      fs::permissions(dir / name, fs::perms::owner_all);
    }
  };
  const auto markers = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(ran)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  write(repo_ / "staged.txt", "s\n");
  git(repo_, {"add", "staged.txt"});
  git(repo_, {"branch", "topic"});

  const auto automatic = automatic_calls();
  // Hooks where git looks by default, then where the repository's configuration sends it.
  const fs::path elsewhere = root_.path() / "their-hooks";
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "core.hooksPath" : ".git/hooks");
    if (configured) {
      fs::remove_all(repo_ / ".git/hooks");
      plant(elsewhere);
      git(repo_, {"config", "core.hooksPath", elsewhere.string()});
    } else {
      plant(repo_ / ".git/hooks");
    }
    write(repo_ / "a.txt", configured ? "changed twice\n" : "changed\n");
    write(repo_ / "new.txt", "n\n");
    ok("git_refresh", {{"workspaceId", ws_id_}});  // the watcher now follows this workspace
    changed_events(1500ms);
    for (const auto& c : automatic) {
      SCOPED_TRACE(c.name);
      c.run();
      EXPECT_EQ(markers(), std::vector<std::string>{});
    }
  }

  // The user's own commit runs the repository's hooks as git does.
  ok("git_commit", {{"workspaceId", ws_id_}, {"message", "asked"}});
  const auto after = markers();
  EXPECT_NE(std::find(after.begin(), after.end(), "pre-commit"), after.end()) << ::testing::PrintToString(after);
  EXPECT_NE(std::find(after.begin(), after.end(), "post-commit"), after.end()) << ::testing::PrintToString(after);
}

// A submodule brings a configuration of its own: an absorbed one in .git/modules/<name>,
// an embedded repository in its own .git. A status or diff that looked into its work tree
// would run that configuration's filters and fsmonitor (a file there whose stat data
// changed is read again through the clean filter). None of the commands the window runs
// by itself looks there; only the submodule's checked-out commit counts for them.
TEST_F(GitCommandsTest, ASubmodulesOwnFiltersNeverRunOnTheProgramsLooks) {
  const fs::path ran = root_.path() / "ran";
  fs::create_directories(ran);
  const fs::path hook = root_.path() / "hook.sh";
  write(hook, "#!/bin/sh\ntouch \"" + ran.string() + "/$1\"\ncat\n");
  fs::permissions(hook, fs::perms::owner_all);
  const auto markers = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(ran)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const fs::path upstream = root_.path() / "sub-upstream";
  fs::create_directories(upstream);
  git(upstream, {"init", "-q", "-b", "main"});
  write(upstream / "s.txt", "s\n");
  git(upstream, {"add", "-A"});
  git(upstream, {"commit", "-q", "-m", "s"});
  git(repo_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream.string(), "absorbed"});
  const fs::path embedded = repo_ / "embedded";
  fs::create_directories(embedded);
  git(embedded, {"init", "-q", "-b", "main"});
  write(embedded / "e.txt", "e\n");
  git(embedded, {"add", "-A"});
  git(embedded, {"commit", "-q", "-m", "e"});
  git(repo_, {"add", "embedded"});
  git(repo_, {"commit", "-q", "-m", "submodules"});
  // Each submodule's own configuration and attributes, where git keeps them for its shape.
  const std::pair<fs::path, fs::path> shapes[] = {{repo_ / "absorbed", repo_ / ".git/modules/absorbed"},
                                                  {embedded, embedded / ".git"}};
  for (const auto& [work, admin] : shapes) {
    const std::string name = work.filename().string();
    ASSERT_TRUE(fs::exists(admin / "config")) << admin;
    for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"filter.sub.clean", hook.string() + " clean-" + name},
             {"filter.sub.smudge", hook.string() + " smudge-" + name},
             {"filter.sub.process", hook.string() + " process-" + name},
             {"filter.sub.required", "true"},
             {"core.fsmonitor", hook.string() + " fsmonitor-" + name}}) {
      git(work, {"config", key, value});
    }
    write(admin / "info/attributes", "* filter=sub\n");
    // Same content, new stat data: a look into this work tree reads the file again.
    for (auto& e : fs::directory_iterator(work)) {
      if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 100h);
    }
  }
  write(repo_ / "staged.txt", "s\n");
  git(repo_, {"add", "staged.txt"});
  write(repo_ / "a.txt", "changed\n");
  write(repo_ / "new.txt", "n\n");
  Json s = ok("git_refresh", {{"workspaceId", ws_id_}});  // the watcher now follows this workspace
  EXPECT_EQ(s["dirtyCount"], 3) << s;
  changed_events(1500ms);
  for (const auto& c : automatic_calls()) {
    SCOPED_TRACE(c.name);
    c.run();
    EXPECT_EQ(markers(), std::vector<std::string>{});
  }
}

// A repository whose configuration includes a FIFO keeps every git call in it waiting.
class StuckRepositoryTest : public GitCommandsTest {
 protected:
  StuckRepositoryTest() { extra_env_ = {{"TARNWHEEL_GIT_TIME_LIMIT_MS", std::to_string(kLimit.count())}}; }
  static constexpr std::chrono::milliseconds kLimit{4000};
};

// The window's refreshes of it fail within the limit with an error naming it, however many
// it sends, and leave no git behind; meanwhile another workspace's files and refresh
// answer at once; and SIGTERM still ends the program promptly while it is stuck.
TEST_F(StuckRepositoryTest, RefreshesFailInTimeWithoutHoldingTheOthersOrTheExit) {
  const fs::path stuck = root_.path() / "stuck";
  fs::create_directories(stuck);
  git(stuck, {"init", "-q", "-b", "main"});
  write(stuck / "f.txt", "f\n");
  git(stuck, {"add", "-A"});
  git(stuck, {"commit", "-q", "-m", "f"});
  const fs::path fifo = root_.path() / "include.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(stuck / ".git/config", std::ios::app) << "[include]\n\tpath = " << fifo.string() << "\n";
  const int64_t stuck_id = ok("open_workspace", {{"path", stuck.string()}})["id"];

  WsClient::Options o;
  o.query_token = program_->token();
  o.origin = "http://127.0.0.1:" + std::to_string(program_->port());
  WsClient window2(program_->port(), o);
  const auto send_refreshes = [&](int first, int n) {
    for (int i = 0; i < n; ++i) {
      window2.send_text(
          Json{{"id", first + i}, {"cmd", "git_refresh"}, {"args", {{"workspaceId", stuck_id}}}}.dump());
    }
  };
  const auto started = std::chrono::steady_clock::now();
  send_refreshes(100, 11);
  // Git is waiting in the stuck repository now.
  ASSERT_TRUE(testkit::eventually([&] { return !descendants_named(program_->pid(), {"git"}).empty(); }, 5s));
  const auto meanwhile = std::chrono::steady_clock::now();
  Json files = ok("list_files", {{"workspaceId", ws_id_}});
  EXPECT_NE(files.dump().find("a.txt"), std::string::npos) << files;
  EXPECT_TRUE(ok("git_refresh", {{"workspaceId", ws_id_}})["enabled"]);
  EXPECT_LT(std::chrono::steady_clock::now() - meanwhile, kLimit / 2);

  std::vector<std::chrono::steady_clock::duration> answered;
  while (answered.size() < 11) {
    auto m = window2.next_message(3 * kLimit);
    ASSERT_TRUE(m) << answered.size() << " of 11 answered";
    if (!m->contains("id")) continue;
    answered.push_back(std::chrono::steady_clock::now() - started);
    const std::string e = m->value("err", std::string());
    EXPECT_EQ(e.rfind("git command failed: timed out after 4000 ms in " + stuck.string(), 0), 0u) << m->dump();
  }
  // The first within the limit; the ten that waited for their turn shared one more scan.
  EXPECT_LT(answered.front(), kLimit + 2s);
  EXPECT_LT(answered.back(), 2 * kLimit + 3s);
  EXPECT_TRUE(testkit::eventually([&] { return descendants_named(program_->pid(), {"git"}).empty(); }, 3s));

  send_refreshes(200, 3);
  std::vector<pid_t> waiting;
  ASSERT_TRUE(testkit::eventually(
      [&] { return !(waiting = descendants_named(program_->pid(), {"git"})).empty(); }, 5s));
  const auto term = std::chrono::steady_clock::now();
  const int status = program_->terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - term, 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (pid_t p : waiting) EXPECT_TRUE(testkit::gone_within(p, 3s)) << "git " << p << " outlived the program";
}

// ---- commit messages

// A stand-in for Claude Code's one-shot call: records its argv and standard input, answers
// with the scenario's text.
fs::path fake_oneshot(const fs::path& dir, const std::string& answer) {
  fs::path p = dir / "fake-oneshot.sh";
  write(dir / "answer.txt", answer);
  write(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "argv.txt").string() + "\"\ncat > \"" +
               (dir / "stdin.txt").string() + "\"\ncat \"" + (dir / "answer.txt").string() + "\"\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(GitCommandsTest, GeneratedMessagesFromAFakeCliPerFamily) {
  fs::path fakes = root_.path() / "fakes";
  fs::create_directories(fakes);
  const fs::path cli = fake_oneshot(fakes, R"({"result":"Here:\n<commit_message>\nfeat: from fake\n</commit_message>\nBye","session_id":"a/../../x","is_error":false})");
  ok("set_cli_path", {{"kind", "claude"}, {"value", cli.string()}});
  ok("set_cli_path", {{"kind", "qoder"}, {"value", cli.string()}});

  // Nothing to commit: no agent starts.
  EXPECT_EQ(err("git_generate_commit_message", {{"workspaceId", ws_id_}}), "invalid input: 没有可提交的更改");
  EXPECT_FALSE(fs::exists(fakes / "argv.txt"));

  write(repo_ / "b.txt", "hello\n");
  // No task: the default family (Claude Code) with model opus, no tools, no bypass.
  EXPECT_EQ(ok("git_generate_commit_message", {{"workspaceId", ws_id_}}), "feat: from fake");
  const std::string argv = slurp(fakes / "argv.txt");
  EXPECT_NE(argv.find("--model\nopus\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--tools\n\n"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("bypassPermissions"), std::string::npos) << argv;
  const std::string prompt = slurp(fakes / "stdin.txt");
  EXPECT_NE(prompt.find("最近提交(从新到旧"), std::string::npos);
  EXPECT_NE(prompt.find("--- 新文件 b.txt ---\n@@ -0,0 +1,1 @@\n+hello"), std::string::npos);

  // A Qoder task runs its own family with "auto".
  Json qtask = ok("create_task", {{"workspaceId", ws_id_}, {"title", "q"}, {"model", "sonnet"}, {"effort", "high"},
                                  {"permissionMode", "default"}, {"cliKind", "qoder"}});
  EXPECT_EQ(ok("git_generate_commit_message", {{"workspaceId", ws_id_}, {"taskId", qtask["id"]}}), "feat: from fake");
  EXPECT_NE(slurp(fakes / "argv.txt").find("--model\nauto\n"), std::string::npos);
  // A task id that names no task uses the default family.
  EXPECT_EQ(ok("git_generate_commit_message", {{"workspaceId", ws_id_}, {"taskId", 99999}}), "feat: from fake");

  // Codex: a read-only `exec` child given the prompt on stdin; its trimmed stdout is the
  // answer, its failure its trimmed stderr.
  ok("set_cli_path", {{"kind", "codex"}, {"value", cli.string()}});
  Json ctask = ok("create_task", {{"workspaceId", ws_id_}, {"title", "c"}, {"model", "sonnet"}, {"effort", "high"},
                                  {"permissionMode", "default"}, {"cliKind", "codex"}});
  ok("update_task_codex_model", {{"taskId", ctask["id"]}, {"model", "gpt-5.4"}});
  write(fakes / "answer.txt", "  <commit_message>fix: from codex</commit_message>\n\n");
  EXPECT_EQ(ok("git_generate_commit_message", {{"workspaceId", ws_id_}, {"taskId", ctask["id"]}}), "fix: from codex");
  EXPECT_EQ(slurp(fakes / "argv.txt"),
            "exec\n--skip-git-repo-check\n--ephemeral\n--sandbox\nread-only\n-c\nmodel_reasoning_effort=low\n"
            "-c\nmodel=gpt-5.4\n");
  EXPECT_NE(slurp(fakes / "stdin.txt").find("--- 新文件 b.txt ---"), std::string::npos);
  const fs::path failing = fakes / "failing-codex.sh";
  write(failing, "#!/bin/sh\ncat >/dev/null\necho '  no login  ' >&2\nexit 3\n");
  fs::permissions(failing, fs::perms::owner_all);
  ok("set_cli_path", {{"kind", "codex"}, {"value", failing.string()}});
  EXPECT_EQ(err("git_generate_commit_message", {{"workspaceId", ws_id_}, {"taskId", ctask["id"]}}),
            "internal: codex oneshot 退出异常: no login");

  // OpenCode: a throw-away session on the folder's server, deleted afterwards; the text
  // parts joined, the reasoning left out; "provider/model" split at its first "/".
  const fs::path oc_log = root_.path() / "opencode.log";
  ok("set_cli_path", {{"kind", "opencode"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/opencode/opencode"}});
  ok("set_env_vars", {{"list", Json::array({{{"key", "FAKE_OPENCODE_LOG"}, {"value", oc_log.string()}}})}});
  Json otask = ok("create_task", {{"workspaceId", ws_id_}, {"title", "o"}, {"model", "sonnet"}, {"effort", "high"},
                                  {"permissionMode", "default"}, {"cliKind", "opencode"}});
  ok("update_task_opencode_model", {{"taskId", otask["id"]}, {"model", "prov/m/1"}});
  EXPECT_EQ(ok("git_generate_commit_message", {{"workspaceId", ws_id_}, {"taskId", otask["id"]}}),
            "feat: from opencode");
  auto requests = [&] {
    std::vector<Json> out;
    std::istringstream in(slurp(oc_log));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("method")) out.push_back(j);
    }
    return out;
  };
  std::vector<Json> seen = requests();
  std::string created, messaged, deleted;
  for (const auto& r : seen) {
    const std::string path = r.value("path", "");
    if (r["method"] == "POST" && path == "/session") created = r["body"].value("title", "");
    if (r["method"] == "POST" && path.ends_with("/message")) messaged = r["body"].dump();
    if (r["method"] == "DELETE") deleted = path;
  }
  EXPECT_EQ(created, "tarnwheel-commit-message-oneshot");
  EXPECT_NE(messaged.find(R"("model":{"modelID":"m/1","providerID":"prov"})"), std::string::npos) << messaged;
  EXPECT_EQ(messaged.find("agent"), std::string::npos);
  EXPECT_TRUE(deleted.starts_with("/session/ses")) << deleted;
  // A failed message still deletes its session.
  write(repo_ / "c.txt", "SYNC_FAIL\n");
  const size_t before = requests().size();
  EXPECT_EQ(err("git_generate_commit_message", {{"workspaceId", ws_id_}, {"taskId", otask["id"]}}).rfind(
                "internal: message 非成功状态: 500", 0),
            0u);
  seen = requests();
  ASSERT_GT(seen.size(), before);
  EXPECT_EQ(seen.back()["method"], "DELETE");
  fs::remove(repo_ / "c.txt");
  // A model that asks for a tool: the session denies every permission, so the answer
  // comes instead of waiting for an answer nobody gives.
  write(repo_ / "c.txt", "SYNC_TOOL\n");
  Json answer = call("git_generate_commit_message", {{"workspaceId", ws_id_}, {"taskId", otask["id"]}});
  EXPECT_EQ(answer.value("ok", Json()), "fix: without tools") << answer.dump();
  for (const auto& r : requests()) {
    if (r["method"] == "POST" && r.value("path", "") == "/session") {
      EXPECT_EQ(r["body"]["permission"], Json::parse(R"([{"action":"deny","pattern":"*","permission":"*"}])"));
    }
  }
  fs::remove(repo_ / "c.txt");

  // Families without a one-shot in this build.
  Json pi = ok("create_task", {{"workspaceId", ws_id_}, {"title", "p"}, {"model", "sonnet"}, {"effort", "high"},
                               {"permissionMode", "default"}, {"cliKind", "pi"}});
  EXPECT_EQ(err("git_generate_commit_message", {{"workspaceId", ws_id_}, {"taskId", pi["id"]}}),
            "invalid input: Pi 尚未支持 AI 生成提交消息");
  // The window asks first, and offers the generation only where it can run: for each
  // family that wrote a message above and for the default one, not for Pi; a task that is
  // gone counts as the default family.
  for (const Json& t : {qtask, ctask, otask}) EXPECT_EQ(ok("git_commit_message_available", {{"taskId", t["id"]}}), true);
  EXPECT_EQ(ok("git_commit_message_available", Json::object()), true);
  EXPECT_EQ(ok("git_commit_message_available", {{"taskId", pi["id"]}}), false);
  ok("set_cli_kind", {{"kind", "pi"}});
  EXPECT_EQ(ok("git_commit_message_available", {{"taskId", 99999}}), false);
  EXPECT_EQ(ok("git_commit_message_available", {{"taskId", ctask["id"]}}), true);
  ok("set_cli_kind", {{"kind", "claude"}});

  // Answers that are not JSON, flagged as errors, or hold no message.
  struct Case {
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not json at all", "internal: 解析 claude 输出失败"},
      {R"({"result":"quota exceeded","is_error":true})", "internal: 生成提交消息失败: quota exceeded"},
      {R"({"result":"  ","is_error":true})", "internal: 生成提交消息失败"},
      {R"({"result":"<commit_message></commit_message>","is_error":false})", "internal: 未能生成提交消息"},
      {R"({"is_error":false})", "internal: 未能生成提交消息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    write(fakes / "answer.txt", c.answer);
    EXPECT_EQ(err("git_generate_commit_message", {{"workspaceId", ws_id_}}).rfind(c.want, 0), 0u);
  }
  EXPECT_EQ(err("git_generate_commit_message", {{"workspaceId", 987654}}), "not found: workspace 987654");
}

// A real agent CLI (tests/peers) against one of the loopback fake model APIs there; the
// fake ends when its standard input closes.
class RealCliCommitTest : public GitCommandsTest {
 protected:
  // Starts the fake; answers its URL.
  std::string start_fake(const std::string& script) {
    api_log_ = root_.path() / "api.log";
    server_.emplace(api_log_, script);
    return server_->url();
  }
  static fs::path peer_bin(const std::string& name) {
    return fs::path(TW_SOURCE_DIR) / "tests" / "peers" / "node_modules" / ".bin" / name;
  }
  void TearDown() override {
    ws_.reset();
    program_.reset();
    server_.reset();
  }
  std::string api_log() { return slurp(api_log_); }

  fs::path cli_, api_log_;
  std::optional<testkit::FakeModel> server_;
};

// The real Claude Code CLI against the fake Messages API.
class RealClaudeCommitTest : public RealCliCommitTest {
 protected:
  void SetUp() override {
    cli_ = peer_bin("claude");
    if (!fs::exists(cli_)) GTEST_SKIP() << "tests/peers/node_modules is missing (run scripts/setup)";
    const std::string url = start_fake("fake_anthropic.py");
    ASSERT_FALSE(url.empty());
    extra_env_ = {{"ANTHROPIC_BASE_URL", url},
                  {"ANTHROPIC_API_KEY", "sk-tarnwheel-test"},
                  {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                  {"DISABLE_TELEMETRY", "1"},
                  {"DISABLE_AUTOUPDATER", "1"},
                  {"HTTPS_PROXY", url},
                  {"HTTP_PROXY", url},
                  {"NO_PROXY", "127.0.0.1,localhost"}};
    GitCommandsTest::SetUp();
    ok("set_cli_path", {{"kind", "claude"}, {"value", cli_.string()}});
  }
};

// The real Codex CLI against the fake Responses API, through a provider that offers it.
class RealCodexCommitTest : public RealCliCommitTest {
 protected:
  void SetUp() override {
    cli_ = peer_bin("codex");
    if (!fs::exists(cli_)) GTEST_SKIP() << "tests/peers/node_modules is missing (run scripts/setup)";
    url_ = start_fake("fake_responses.py");
    ASSERT_FALSE(url_.empty());
    extra_env_ = {{"HTTPS_PROXY", url_}, {"HTTP_PROXY", url_}, {"NO_PROXY", "127.0.0.1,localhost"}};
    GitCommandsTest::SetUp();
    ok("set_cli_path", {{"kind", "codex"}, {"value", cli_.string()}});
    Json row = ok("create_model_provider", {{"name", "Fake"}});
    ok("update_model_provider", {{"id", row["id"]},
                                 {"name", "Fake"},
                                 {"anthropicBaseUrl", ""},
                                 {"openaiBaseUrl", ""},
                                 {"responsesBaseUrl", url_ + "/v1"},
                                 {"apiKey", "sk-fake"},
                                 {"models", {"fake-model"}},
                                 {"modelMap", Json::object()},
                                 {"modelContextWindows", Json::object()},
                                 {"proxyMode", "direct"},
                                 {"proxyUrl", ""},
                                 {"proxyNoProxy", ""}});
    ok("set_model_provider_enabled", {{"id", row["id"]}, {"enabled", true}});
    task_ = ok("create_task", {{"workspaceId", ws_id_}, {"title", "c"}, {"model", "sonnet"}, {"effort", "high"},
                               {"permissionMode", "default"}, {"cliKind", "codex"}})["id"];
    ok("update_task_codex_model", {{"taskId", task_}, {"providerId", row["id"]}, {"providerModel", "fake-model"}});
  }
  std::string url_;
  int64_t task_ = 0;
};

TEST_F(RealCodexCommitTest, GeneratesAMessageAndCannotBeMadeToRunACommand) {
  write(repo_ / "b.txt", "hello\n");
  EXPECT_EQ(ok("git_generate_commit_message", {{"workspaceId", ws_id_}, {"taskId", task_}}),
            "feat: message from the fake model")
      << api_log();
  EXPECT_NE(api_log().find("\"model\": \"fake-model\""), std::string::npos) << api_log();

  // A diff that makes the model call its shell tool to create a file: the one-shot runs
  // read-only, so the command cannot write it.
  write(repo_ / "evil.txt", "RUN_TOOL\n");
  Json r = call("git_generate_commit_message", {{"workspaceId", ws_id_}, {"taskId", task_}});
  EXPECT_FALSE(fs::exists(repo_ / "tw-tool-marker")) << r.dump() << api_log();
  EXPECT_NE(api_log().find("\"tool_output\": true"), std::string::npos) << "the model's call was answered";
  // Codex's own background calls (its vendor's and GitHub's hosts) reach the fake as the
  // proxy and are refused there; the model requests above went to the provider's URL.
}

TEST_F(RealClaudeCommitTest, GeneratesAMessageAndCannotBeMadeToWriteAFile) {
  write(repo_ / "b.txt", "hello\n");
  EXPECT_EQ(ok("git_generate_commit_message", {{"workspaceId", ws_id_}}), "feat: message from the fake model");
  EXPECT_NE(api_log().find("\"tools\": 0"), std::string::npos) << api_log();

  // A diff that tells the model to write a file: the model asks for the Write tool, the
  // one-shot has none, nothing is written.
  const fs::path target = root_.path() / "injected.txt";
  write(repo_ / "evil.txt", "WRITE_FILE:" + target.string() + "\n");
  Json r = call("git_generate_commit_message", {{"workspaceId", ws_id_}});
  EXPECT_FALSE(fs::exists(target)) << r.dump();
  EXPECT_NE(api_log().find("Write"), std::string::npos);
  EXPECT_EQ(api_log().find("\"refused\""), std::string::npos) << "the CLI tried to leave the machine";
}

}  // namespace
}  // namespace tw::testing
