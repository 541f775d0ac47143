// The window's web processes under a virtual X server: the main page's and a browser tab's
// run in WebKit's sandbox (a seccomp filter, mount, network and pid namespaces of their
// own), and the window still shows its page and the tab; where bubblewrap cannot make its
// namespaces the window says so once and runs its pages as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "support/program.h"
#include "support/virtual_display.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One child in its own process group, ended (by its pid) with the object.
class Child {
 public:
  Child(std::vector<std::string> args, const std::map<std::string, std::string>& env, int out_fd, int err_fd) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(out_fd >= 0 ? out_fd : devnull, 1);
      dup2(err_fd >= 0 ? err_fd : devnull, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The "Seccomp:" mode of a process and the namespaces the sandbox gives a web process.
struct Confinement {
  std::string seccomp;
  std::map<std::string, std::string> ns;  // mnt, net, pid
};

Confinement confinement_of(pid_t pid) {
  Confinement c;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Seccomp:", 0) == 0) c.seccomp = line.substr(line.find_first_not_of(" \t", 8));
  }
  for (const char* n : {"mnt", "net", "pid"}) {
    std::error_code ec;
    c.ns[n] = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + n, ec).string();
  }
  return c;
}

// The WebKit web processes among the descendants of `root`.
std::vector<pid_t> web_processes_under(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path() / "stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    pid_t pid = std::stoi(name), ppid = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %*c %d", &ppid) != 1) continue;
    parent[pid] = ppid;
    comm[pid] = read_text(e.path() / "comm");
  }
  std::vector<pid_t> found;
  for (const auto& [pid, name] : comm) {
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// The program with its window on `display`, run through `launcher` (a command that ends by
// running the program with its arguments) when given; it prints its address.
struct WindowRun {
  WindowRun(const TempDir& root, const std::string& display, std::vector<std::string> launcher = {}) {
    auto env = isolated_env(root.path());
    env["DISPLAY"] = display;
    env["TARNWHEEL_PRINT_URL"] = "1";
    err_path = root.path() / "program.stderr";
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    launcher.push_back(TW_PROGRAM);
    program = std::make_unique<Child>(launcher, env, out[1], err_fd);
    close(out[1]);
    close(err_fd);
    std::string line;
    pollfd rp{out[0], POLLIN, 0};
    char buf[256];
    ssize_t n;
    while (line.find('\n') == std::string::npos && poll(&rp, 1, 30000) > 0 && (n = read(out[0], buf, sizeof buf)) > 0) {
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    const std::string prefix = "http://127.0.0.1:";
    const size_t port_end = line.find("/?token=");
    if (!line.starts_with(prefix) || port_end == std::string::npos) return;
    port = static_cast<unsigned short>(std::stoi(line.substr(prefix.size(), port_end - prefix.size())));
    token = line.substr(port_end + 8, line.find('\n') - port_end - 8);
  }
  std::string stderr_text() const { return read_text(err_path); }
  bool wait_stderr(const std::string& text, std::chrono::seconds limit = 40s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (stderr_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // Opens a browser tab on the program's own page (a page of a server on 127.0.0.1).
  Json open_tab(WsClient& ws) const {
    Json created;
    for (int i = 0; i < 100; ++i) {
      created = ws.call("plugin:webview|create_webview",
                        {{"options", {{"label", "browser-t1"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/"},
                                      {"x", 100}, {"y", 80}, {"width", 800}, {"height", 500}}}});
      if (created.contains("ok")) break;
      std::this_thread::sleep_for(200ms);
    }
    return created;
  }
  // Whether the tab's page script reports its page loaded at the address it was given.
  bool tab_reports_page(WsClient& ws) const {
    const std::string want = "http://127.0.0.1:" + std::to_string(port) + "/";
    for (int i = 0; i < 100; ++i) {
      ws.call("browser_inject", {{"tabId", "t1"}});
      Json answer = ws.call("browser_pull", {{"tabId", "t1"}});
      if (answer.contains("ok") && answer["ok"].is_string()) {
        Json msg = Json::parse(answer["ok"].get<std::string>(), nullptr, false);
        if (!msg.is_discarded() && msg.value("t", "") == "nav" && msg.value("url", "") == want) return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // Waits for `count` web processes under the program.
  std::vector<pid_t> web_processes(size_t count) const {
    std::vector<pid_t> found;
    for (int i = 0; i < 150 && found.size() < count; ++i) {
      std::this_thread::sleep_for(200ms);
      found = web_processes_under(program->pid());
    }
    return found;
  }

  fs::path err_path;
  std::unique_ptr<Child> program;
  unsigned short port = 0;
  std::string token;
};

WsClient connect(const WindowRun& run) {
  WsClient::Options opts;
  opts.query_token = run.token;
  opts.origin = "http://127.0.0.1:" + std::to_string(run.port);
  return WsClient(run.port, opts);
}

bool have_window_tools() {
  return VirtualDisplay::available() && fs::exists("/usr/bin/bwrap");
}

TEST(WebSandbox, TheWindowsWebProcessesRunInWebKitsSandbox) {
  if (!have_window_tools()) GTEST_SKIP() << "Xvfb or bubblewrap is not installed";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempDir root;
  WindowRun run(root, display.name());
  ASSERT_NE(run.port, 0) << "the program printed no address: " << run.stderr_text();
  ASSERT_TRUE(run.wait_stderr("[shell] page connected")) << run.stderr_text();
  WsClient ws = connect(run);
  const Json created = run.open_tab(ws);
  ASSERT_TRUE(created.contains("ok")) << created.dump();

  // One web process for the window's page and one for the tabs' context.
  const auto web = run.web_processes(2);
  ASSERT_EQ(web.size(), 2u) << run.stderr_text();
  const Confinement program = confinement_of(run.program->pid());
  EXPECT_EQ(program.seccomp, "0");
  for (pid_t pid : web) {
    SCOPED_TRACE(pid);
    const Confinement c = confinement_of(pid);
    EXPECT_EQ(c.seccomp, "2");  // a filter
    for (const char* n : {"mnt", "net", "pid"}) {
      EXPECT_FALSE(c.ns.at(n).empty());
      EXPECT_NE(c.ns.at(n), program.ns.at(n)) << n;
    }
  }
  // The tab shows its page: the tab's script reports the page loaded, with its address.
  EXPECT_TRUE(run.tab_reports_page(ws)) << run.stderr_text();
  EXPECT_EQ(run.stderr_text().find("sandbox cannot start"), std::string::npos) << run.stderr_text();
  EXPECT_EQ(run.stderr_text().find("CRITICAL"), std::string::npos) << run.stderr_text();
  EXPECT_EQ(ws.call("browser_close", {{"tabId", "t1"}})["ok"], nullptr);
}

// bubblewrap refused its namespaces (as where user namespaces are off): a stand-in at its
// path, in a mount namespace of the test's own, answers as bubblewrap then does.
TEST(WebSandbox, WhereTheSandboxCannotStartTheWindowSaysSoOnceAndRunsAsBefore) {
  if (!have_window_tools()) GTEST_SKIP() << "Xvfb or bubblewrap is not installed";
  if (geteuid() != 0 || capture("command -v unshare").empty()) GTEST_SKIP() << "needs root and unshare";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempDir root;
  const fs::path refusing = root.path() / "bwrap";
  {
    std::ofstream out(refusing);
    out << "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n";
  }
  fs::permissions(refusing, fs::perms::owner_all);
  WindowRun run(root, display.name(),
                {"unshare", "--mount", "--", "sh", "-c", "mount --bind \"$0\" /usr/bin/bwrap && exec \"$@\"",
                 refusing.string()});
  ASSERT_NE(run.port, 0) << "the program printed no address: " << run.stderr_text();
  ASSERT_TRUE(run.wait_stderr("[shell] page connected")) << run.stderr_text();
  WsClient ws = connect(run);
  ASSERT_TRUE(run.open_tab(ws).contains("ok"));
  EXPECT_TRUE(run.tab_reports_page(ws)) << run.stderr_text();
  const auto web = run.web_processes(2);
  ASSERT_EQ(web.size(), 2u) << run.stderr_text();
  const Confinement program = confinement_of(run.program->pid());
  for (pid_t pid : web) {
    const Confinement c = confinement_of(pid);
    EXPECT_EQ(c.seccomp, program.seccomp);
    EXPECT_EQ(c.ns.at("pid"), program.ns.at("pid"));
  }
  const std::string err = run.stderr_text();
  const std::string line =
      "[window] WebKit's sandbox cannot start, web pages run without it: bwrap: No permissions to create a new namespace\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "said more than once:\n" << err;
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
}

}  // namespace
}  // namespace tw::testing
