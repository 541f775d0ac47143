// The window's web processes under a virtual X server: the main page's and a browser tab's
// run in WebKit's sandbox (a seccomp filter, mount, network and pid namespaces of their
// own), and the window still shows its page and the tab; where bubblewrap cannot make its
// namespaces the window says so once and runs its pages as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "support/program.h"
#include "support/testkit.h"
#include "support/virtual_display.h"
#include "support/window_program.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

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
    const std::string stat = testkit::read_file(e.path() / "stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    pid_t pid = std::stoi(name), ppid = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %*c %d", &ppid) != 1) continue;
    parent[pid] = ppid;
    comm[pid] = testkit::read_file(e.path() / "comm");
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

// Whether the tab's page script reports its page loaded at `want`.
bool tab_reports_page(WsClient& ws, const std::string& want) {
  return wait_until(
      [&] {
        ws.call("browser_inject", {{"tabId", "t1"}});
        Json answer = ws.call("browser_pull", {{"tabId", "t1"}});
        if (!answer.contains("ok") || !answer["ok"].is_string()) return false;
        Json msg = Json::parse(answer["ok"].get<std::string>(), nullptr, false);
        return !msg.is_discarded() && msg.value("t", "") == "nav" && msg.value("url", "") == want;
      },
      kWindowLimit);
}

// Waits for `count` web processes under the program.
std::vector<pid_t> web_processes(const WindowProgram& program, size_t count) {
  std::vector<pid_t> found;
  wait_until(
      [&] {
        found = web_processes_under(program.pid());
        return found.size() >= count;
      },
      kWindowLimit);
  return found;
}

std::string own_page(const WindowProgram& program) {
  return "http://127.0.0.1:" + std::to_string(program.port()) + "/";
}

bool have_window_tools() {
  return VirtualDisplay::available() && fs::exists("/usr/bin/bwrap");
}

TEST(WebSandbox, TheWindowsWebProcessesRunInWebKitsSandbox) {
  if (!have_window_tools()) GTEST_SKIP() << "Xvfb or bubblewrap is not installed";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempDir root;
  WindowProgram run(root.path(), display, {.read_address = true});
  ASSERT_TRUE(run.address_printed());
  ASSERT_TRUE(run.wait_for_page());
  WsClient ws(run.port(), window_options(run));
  const Json created = open_tab(ws, own_page(run));
  ASSERT_TRUE(created.contains("ok")) << created.dump();

  // One web process for the window's page and one for the tabs' context.
  const auto web = web_processes(run, 2);
  ASSERT_EQ(web.size(), 2u) << run.diagnosis();
  const Confinement program = confinement_of(run.pid());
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
  EXPECT_TRUE(tab_reports_page(ws, own_page(run))) << run.diagnosis();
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
  WindowOptions options;
  options.read_address = true;
  options.launcher = {"unshare",
                      "--mount",
                      "--",
                      "sh",
                      "-c",
                      "mount --bind \"$0\" /usr/bin/bwrap && exec \"$@\"",
                      refusing.string()};
  WindowProgram run(root.path(), display, options);
  ASSERT_TRUE(run.address_printed());
  ASSERT_TRUE(run.wait_for_page());
  WsClient ws(run.port(), window_options(run));
  ASSERT_TRUE(open_tab(ws, own_page(run)).contains("ok"));
  EXPECT_TRUE(tab_reports_page(ws, own_page(run))) << run.diagnosis();
  const auto web = web_processes(run, 2);
  ASSERT_EQ(web.size(), 2u) << run.diagnosis();
  const Confinement program = confinement_of(run.pid());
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
