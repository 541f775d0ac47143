// The running program against a hostile local user: idle connections without the secret,
// hostile frames and paths, files planted where it writes, secrets at rest, and clean
// start/stop cycles (run in the sanitizer build too).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/agent_task.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

WsClient page(const Program& p) {
  return WsClient(p.port(), window_options(p));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// "Max open files  <soft>  <hard>  files" of a process.
std::pair<std::string, std::string> fd_limits(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream f(line.substr(14));
    std::string soft, hard;
    f >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

int connect_raw(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the server has shut the connection (end of stream or a reset).
bool closed_by_peer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int64_t create_task(WsClient& ws, const fs::path& dir) {
  fs::create_directories(dir);
  Json w = ws.call("open_workspace", {{"path", dir.string()}}, 30s);
  EXPECT_TRUE(w.contains("ok")) << w;
  Json t = ws.call("create_task", {{"workspaceId", w["ok"]["id"]},
                                   {"title", "t"},
                                   {"model", "sonnet"},
                                   {"effort", "high"},
                                   {"permissionMode", "default"},
                                   {"cliKind", "claude"}},
                   30s);
  EXPECT_TRUE(t.contains("ok")) << t;
  return t.value("ok", Json::object()).value("id", int64_t{-1});
}

// Anyone on the machine can open connections without the secret. Held idle by the
// thousand they must not use up the program's descriptors, spin its accept loop, keep
// the page out or make the store fail.
TEST(HostileLocalUser, IdleConnectionsWithoutTheSecretDoNotShutOutThePage) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2500) GTEST_SKIP() << "the test needs 2,500 descriptors";
  // The program starts with the usual soft limit of 1,024; the test itself needs more.
  rlimit low = own;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir root;
  auto program = std::make_unique<Program>(root.path());
  rlimit high = own;
  high.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &high), 0);

  auto [soft, hard] = fd_limits(program->pid());
  EXPECT_EQ(soft, hard) << "the program takes the whole descriptor limit it may have";

  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = connect_raw(program->port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // Beside a loaded machine the program may still be taking the last of them in. A loop
  // that spins on idle connections never falls quiet, so one quiet half second will do, seen
  // before the request time of five seconds closes the first of them.
  const long limit = ::sysconf(_SC_CLK_TCK) / 4;
  long used = 0;
  std::this_thread::sleep_for(500ms);
  for (int window = 0; window < 6; ++window) {
    const long before = cpu_ticks(program->pid());
    std::this_thread::sleep_for(500ms);
    used = cpu_ticks(program->pid()) - before;
    if (used < limit) break;
  }
  EXPECT_LT(used, limit) << "the program is busy while connections sit idle";

  // The page still connects while they are held, and the store still writes.
  {
    auto ws = page(*program);
    EXPECT_GT(create_task(ws, root.path() / "ws"), 0);
  }

  // Each idle connection is shut within seconds, not held for a minute.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  size_t open = idle.size();
  while (std::chrono::steady_clock::now() < deadline) {
    open = 0;
    for (int fd : idle) open += closed_by_peer(fd) ? 0 : 1;
    if (open == 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(open, 0u);
  for (int fd : idle) ::close(fd);

  // A connection that sends half a request and stalls is shut the same way.
  int slow = connect_raw(program->port());
  std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program->port()) + "\r\n";
  ASSERT_EQ(::send(slow, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  pollfd p{slow, POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_TRUE(closed_by_peer(slow));
  ::close(slow);
  EXPECT_EQ(WEXITSTATUS(program->terminate()), 0);
}

size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// When the process does run out of descriptors (other work holds them), the accept loop
// rests instead of retrying at once, sheds idle connections, and serves again afterwards.
TEST(HostileLocalUser, OutOfDescriptorsTheAcceptLoopRestsAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe; without a free descriptor it reports
  // every virtual call as a fault, so this case runs in the plain build only.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  TempDir root;
  Program program(root.path());
  const size_t baseline = open_descriptors(program.pid());
  // Room for a handful of connections only, whatever the server planned for at start.
  rlimit start{};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, nullptr, &start), 0);
  rlimit tight{baseline + 10, start.rlim_max};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_raw(program.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const long before = cpu_ticks(program.pid());
  std::this_thread::sleep_for(1s);
  const long used = cpu_ticks(program.pid()) - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2) << "the accept loop spins on EMFILE";
  EXPECT_NE(program.stderr_text().find("[shell] accept failed"), std::string::npos) << "EMFILE was not reached";

  for (int fd : idle) ::close(fd);
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &start, nullptr), 0);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (open_descriptors(program.pid()) > baseline + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(program.wait_for_exit(50ms)) << program.stderr_text();
  auto ws = page(program);
  EXPECT_GT(create_task(ws, root.path() / "ws"), 0);
}

std::string nested_array(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Frames nested tens of thousands of levels deep once overflowed the stack.
TEST(HostileLocalUser, DeeplyNestedFramesAreAnsweredAndTheProgramLives) {
  TempDir root;
  Program program(root.path());
  auto ws = page(program);
  const std::string too_deep = "malformed call: nested deeper than 256 levels";
  struct Case {
    const char* name;
    std::string frame;
    bool binary;
  };
  std::string header = R"({"id":1,"cmd":"voice_available","args":)" + nested_array(200000) + "}";
  std::string length(4, '\0');
  for (int i = 0; i < 4; ++i) length[i] = static_cast<char>((header.size() >> (24 - 8 * i)) & 0xff);
  const Case cases[] = {
      {"id", R"({"id":)" + nested_array(100000) + R"(,"cmd":"voice_available"})", false},
      {"argument", R"({"id":2,"cmd":"open_workspace","args":{"path":)" + nested_array(100000) + "}}", false},
      {"objects", R"({"id":3,"cmd":"x","args":)" + [] {
         std::string s;
         for (int i = 0; i < 80000; ++i) s += "{\"a\":";
         return s + "1" + std::string(80000, '}');
       }() + "}", false},
      {"unclosed", std::string(500000, '['), false},
      {"binary header", length + header + "body", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.binary) ws.send_binary(c.frame); else ws.send_text(c.frame);
    auto answer = ws.next_message(20s);
    ASSERT_TRUE(answer) << "no answer: " << program.stderr_text();
    EXPECT_EQ((*answer)["err"], too_deep);
  }
  EXPECT_EQ(ws.call("voice_available", Json::object())["ok"], false);
  EXPECT_EQ(WEXITSTATUS(program.terminate()), 0);
}

// An agent's output line nested tens of thousands deep once ended the program while its
// tree was copied. The line is refused, the lines after it still show, the turn ends.
TEST(HostileAgent, ADeeplyNestedOutputLineIsRefusedAndTheTurnGoesOn) {
  TempDir root;
  const fs::path log = root.path() / "fake-log";
  fs::create_directories(log);
  std::string input;
  for (int i = 0; i < 58000; ++i) input += "{\"a\":";
  input += "1" + std::string(58000, '}');
  const std::string deep = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":)" +
                           input + R"(}]},"parent_tool_use_id":null})";
  auto write = [](Json line) { return Json{{"write", std::move(line)}}; };
  Json run = Json::array(
      {Json{{"read", "user"}, {"echo", true}},
       write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-deep"}}), Json{{"raw", deep}},
       write({{"type", "assistant"},
              {"message", {{"content", Json::array({{{"type", "text"}, {"text", "after the deep line"}}})}}},
              {"parent_tool_use_id", nullptr}}),
       write({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "done"}, {"session_id", "sess-deep"}})});
  std::ofstream(root.path() / "scenario.json") << Json{{"runs", {run}}}.dump();
  AgentTask task(root.path(), root.path() / "work", fs::path(TW_SOURCE_DIR) / "tests/fakes/claude/claude",
                 {{"FAKE_CLAUDE_SCENARIO", (root.path() / "scenario.json").string()}, {"FAKE_CLAUDE_LOG", log.string()}});
  task.send("go");
  task.wait_event(
      [&](const Json& e) {
        return e["event"] == "event/" + std::to_string(task.id()) &&
               e["payload"].dump().find("after the deep line") != std::string::npos;
      },
      "the line after the deep one", 30s);
  task.wait_status("success", 30s);
  EXPECT_EQ(::kill(task.program().pid(), 0), 0) << task.program().stderr_text();
  EXPECT_EQ(task.task_row()["status"], "success");
}

// The checks once saw the text before a NUL while the store kept all of it.
TEST(HostileLocalUser, PathsWithNulAreRefusedBeforeAnythingHappens) {
  TempDir root;
  Program program(root.path());
  auto ws = page(program);
  fs::create_directories(root.path() / "real");
  const std::string nul(1, '\0');
  struct Case {
    const char* cmd;
    Json args;
    std::string key;
  };
  const Case cases[] = {
      {"open_workspace", {{"path", (root.path() / "real").string() + nul + "/../../../../etc"}}, "path"},
      {"apply_data_dir_change", {{"newPath", (root.path() / "moved").string() + nul + "/x"}}, "newPath"},
      {"apply_attachment_dir_change", {{"newPath", (root.path() / "att").string() + nul}}, "newPath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    Json r = ws.call(c.cmd, c.args, 30s);
    ASSERT_TRUE(r.contains("err")) << r;
    EXPECT_EQ(r["err"], "invalid args `" + c.key + "` for command `" + c.cmd +
                            "`: invalid value: a string with a NUL character, expected text without NUL");
  }
  EXPECT_EQ(ws.call("list_workspaces", Json::object())["ok"], Json::array());
  EXPECT_FALSE(fs::exists(root.path() / "moved"));
  EXPECT_FALSE(fs::exists(root.path() / "att"));
}

TEST(FilesAtRest, PrivateFoldersAndNoFollowingPlantedLinks) {
  TempDir root;
  const mode_t old_mask = ::umask(022);
  // Folders an older build made with the umask, and a link planted where the watchdog
  // writes its status file.
  const fs::path config = root.path() / "config" / "com.tarnwheel.desktop";
  const fs::path state = root.path() / "state" / "com.tarnwheel.desktop";
  fs::create_directories(config);
  fs::create_directories(state / "logs");
  const fs::path victim = root.path() / "victim.txt";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, state / "logs" / "watchdog-status.log");
  {
    Program program(root.path());
    ::umask(old_mask);
    auto ws = page(program);
    EXPECT_EQ(read_file(victim), "keep me");
    for (const auto& dir : {config, state, state / "logs"}) {
      SCOPED_TRACE(dir.string());
      EXPECT_EQ(mode_of(dir), 0700u);
    }
    const fs::path moved = root.path() / "elsewhere" / "data";
    Json r = ws.call("apply_data_dir_change", {{"newPath", moved.string()}}, 60s);
    ASSERT_TRUE(r.contains("ok")) << r;
    EXPECT_EQ(mode_of(moved), 0700u) << "the moved data folder holds the database";
  }
}

TEST(FilesAtRest, EnvironmentVariableValuesAreNotStoredInTheClear) {
  TempDir root;
  const std::string secret = "sk-live-0123456789abcdef";
  {
    Program program(root.path());
    auto ws = page(program);
    Json set = ws.call("set_env_vars", {{"list", {{{"key", "OPENAI_API_KEY"}, {"value", secret}}}}});
    ASSERT_TRUE(set.contains("ok")) << set;
    // The window still reads it back.
    EXPECT_EQ(ws.call("get_env_vars", Json::object())["ok"],
              (Json::array({{{"key", "OPENAI_API_KEY"}, {"value", secret}}})));
    EXPECT_EQ(WEXITSTATUS(program.terminate()), 0);
  }
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root.path() / "data")) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(read_file(e.path()).find(secret), std::string::npos) << e.path();
  }
  EXPECT_GT(files, 0u);
}

// Every exit must be clean: no thread may touch the application after it is gone (the
// sanitizer build reports it when one does). Each run lasts past a watchdog beat.
// Every descriptor of the program is close-on-exec: the two listeners, the connections,
// a terminal's pseudo-terminal, the watches, the store. A child started the way a library
// starts one, closing nothing it does not hand on (a web view's helper; xdg-open through
// posix_spawn here), holds nothing of the program's but its three standard streams.
TEST(HostileLocalUser, NoDescriptorOfTheProgramReachesAChild) {
  TempDir root;
  const fs::path bin = root.path() / "bin", pid_file = root.path() / "opened.pid";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".tmp'\nmv '"
                                   << pid_file.string() << ".tmp' '" << pid_file.string() << "'\nexec sleep 60\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  Program program(root.path(), {}, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  WsClient window = page(program);
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  ASSERT_EQ(std::system(("git -C '" + work.string() + "' init -q").c_str()), 0);
  const Json ws = window.ok("open_workspace", {{"path", work.string()}});
  window.ok("git_refresh", {{"workspaceId", ws["id"]}});
  window.ok("terminal_spawn", {{"wsId", ws["id"]}, {"cwd", work.string()}, {"cols", 80}, {"rows", 24}});
  window.ok("list_files", {{"workspaceId", ws["id"]}});

  const std::string proc = "/proc/" + std::to_string(program.pid());
  size_t seen = 0;
  for (const auto& e : fs::directory_iterator(proc + "/fdinfo")) {
    const std::string fd = e.path().filename().string();
    if (std::stoi(fd) < 3) continue;
    std::istringstream info(read_file(e.path()));
    std::string key, flags;
    while (info >> key && key != "flags:") info.ignore(1 << 20, '\n');
    info >> flags;
    if (flags.empty()) continue;  // closed between the listing and the read
    ++seen;
    std::error_code ec;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u)
        << "descriptor " << fd << " (" << fs::read_symlink(proc + "/fd/" + fd, ec).string() << ") is inherited by children";
  }
  EXPECT_GT(seen, 10u);

  EXPECT_TRUE(window.ok("plugin:opener|open_path", {{"path", work.string()}}).is_null());
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(pid_file); }, 10s));
  const pid_t child = std::stoi(read_file(pid_file));
  // The shell has exec'd sleep when its own script descriptor is gone.
  ASSERT_TRUE(testkit::eventually([&] { return read_file("/proc/" + std::to_string(child) + "/comm") == "sleep\n"; }, 10s));
  std::vector<std::string> held;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    std::error_code ec;
    const std::string fd = e.path().filename().string();
    if (std::stoi(fd) > 2) held.push_back(fd + " -> " + fs::read_symlink(e.path(), ec).string());
  }
  EXPECT_EQ(held, std::vector<std::string>{});
  ::kill(child, SIGKILL);
}

// The program holds unsealed keys and the launch secret: it is not dumpable, so a crash
// writes no core file of it (nor may another process of the user read its memory), where an
// ordinary process started the same way, with the same core limit, writes one.
TEST(HostileLocalUser, TheProgramIsNotDumpable) {
  TempDir root;
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  const pid_t plain = ::fork();
  if (plain == 0) {
    ::setrlimit(RLIMIT_CORE, &unlimited);
    if (::chdir(root.path().c_str()) != 0) ::_exit(126);
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(testkit::eventually([&] { return read_file("/proc/" + std::to_string(plain) + "/comm") == "sleep\n"; }, 5s));
  ::kill(plain, SIGQUIT);
  int status = 0;
  ::waitpid(plain, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  if (!WCOREDUMP(status)) GTEST_SKIP() << "this machine writes no core files (core_pattern, limits)";

  Program program(root.path(), {}, {{"TARNWHEEL_DUMPABLE", "0"}});
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_CORE, &unlimited, nullptr), 0);
  std::error_code ec;
  const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/cwd", ec);
  ::kill(program.pid(), SIGQUIT);
  const auto ended = program.wait_for_exit(10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGQUIT) << *ended;
  EXPECT_FALSE(WCOREDUMP(*ended)) << "a core file of the program was written";
  if (WCOREDUMP(*ended) && !cwd.empty()) fs::remove(cwd / "core", ec);
}

TEST(StartStop, TwentyCyclesEndCleanly) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    TempDir root;
    Program program(root.path());
    {
      auto ws = page(program);
      EXPECT_EQ(ws.call("list_workspaces", Json::object())["ok"], Json::array());
      std::this_thread::sleep_for(1100ms);
      EXPECT_EQ(ws.call("voice_available", Json::object())["ok"], false);
    }
    int status = program.terminate();
    std::string err = program.stderr_text();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << err;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer"}) {
      EXPECT_EQ(err.find(report), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace tw::testing
