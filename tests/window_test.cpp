// The desktop window under a virtual X server: it opens with its title and size, shows
// the page, and screenshots are kept for people to look at (tests/artifacts/window.png with the
// tour of a first start, window-frame.png without it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "platform/process.h"
#include "support/program.h"
#include "support/virtual_display.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> args, const std::map<std::string, std::string>& env,
               int out_fd = -1, int err_fd = -1) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      if (out_fd >= 0) dup2(out_fd, 1);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(err_fd >= 0 ? err_fd : devnull, 2);
      if (out_fd < 0) dup2(devnull, 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~ChildProcess() {
    kill(-pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, WNOHANG);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(Window, OpensShowsThePageAndIsScreenshot) {
  if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  TempDir root;
  VirtualDisplay xvfb;
  const std::string display = xvfb.name();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  auto env = isolated_env(root.path());
  env["DISPLAY"] = display;
  const fs::path err_path = root.path() / "program.stderr";
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ChildProcess program({TW_PROGRAM}, env, -1, err_fd);
  close(err_fd);
  auto stderr_text = [&] {
    std::ifstream in(err_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  std::string tree;
  for (int i = 0; i < 100 && tree.find("\"TarnWheel\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(200ms);
    tree = capture("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null");
  }
  ASSERT_NE(tree.find("\"TarnWheel\""), std::string::npos) << tree;
  EXPECT_NE(tree.find("1280x800"), std::string::npos) << tree;
  // The window carries the packaged logo as its icon.
  const std::string icon = capture("DISPLAY=" + display + " xprop -name TarnWheel _NET_WM_ICON 2>&1 | head -c 200");
  EXPECT_EQ(icon.rfind("_NET_WM_ICON(CARDINAL) = ", 0), 0u) << icon;
  EXPECT_EQ(stderr_text().find("[icon]"), std::string::npos) << stderr_text();

  // The page in the window ran its script: it connected back to the program.
  for (int i = 0; i < 150 && stderr_text().find("[shell] page connected") == std::string::npos; ++i) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(stderr_text().find("[shell] page connected"), std::string::npos) << stderr_text();
  // GTK and WebKit refuse a setting they do not accept with a critical message and go on
  // without it: the window's settings all took.
  EXPECT_EQ(stderr_text().find("CRITICAL"), std::string::npos) << stderr_text();

  // Give it a moment to paint, then keep a screenshot; a blank view is one colour.
  fs::path artifacts = fs::path(TW_SOURCE_DIR) / "tests" / "artifacts";
  fs::create_directories(artifacts);
  fs::path shot = artifacts / "window.png";
  size_t colours = 0;
  for (int i = 0; i < 20 && colours < 3; ++i) {
    std::this_thread::sleep_for(500ms);
    capture("DISPLAY=" + display + " import -window root " + shot.string() + " 2>/dev/null");
    std::string count = capture("convert " + shot.string() + " -format %k info: 2>/dev/null");
    colours = count.empty() ? 0 : std::stoul(count);
  }
  EXPECT_GE(colours, 3u) << "the window shows nothing";

  // The frame itself, without the tour that a first start opens over it: every icon of the
  // sidebar, the title bar, the pane header and the composer, drawn by the real WebKitGTK view
  // (tests/artifacts/window-frame.png, for people to look at for missing-glyph boxes).
  if (capture("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  const std::string x = "DISPLAY=" + display + " xdotool ";
  std::string id = capture(x + "search --name '^TarnWheel$' 2>/dev/null");
  ASSERT_FALSE(id.empty()) << "no window named TarnWheel";
  id = id.substr(0, id.find('\n'));
  capture(x + "windowfocus --sync " + id + " 2>/dev/null");
  capture(x + "mousemove --window " + id + " 640 22 click 1 2>/dev/null");
  capture(x + "key --clearmodifiers Escape 2>/dev/null");
  fs::path frame = artifacts / "window-frame.png";
  std::string before = capture("convert " + shot.string() + " -format %# info: 2>/dev/null");
  std::string after;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    capture("DISPLAY=" + display + " import -window root " + frame.string() + " 2>/dev/null");
    after = capture("convert " + frame.string() + " -format %# info: 2>/dev/null");
    if (!after.empty() && after != before) break;
  }
  // Leaving the tour lifts its dimming: the picture changes.
  EXPECT_NE(after, before) << "the tour did not close";
}

// The page's URL carries the launch secret. Nothing the window leaves on disk may hold it
// where another local user can read it: that user runs a grep over the whole home as uid
// 65534, through folders opened to others as a usual home is.
TEST(Window, LeavesNoSecretReadableByAnotherUser) {
  if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  if (geteuid() != 0 || capture("command -v setpriv").empty()) GTEST_SKIP() << "needs root and setpriv";
  TempDir root;
  VirtualDisplay xvfb;
  const std::string display = xvfb.name();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  auto env = isolated_env(root.path());
  env["DISPLAY"] = display;
  const fs::path err_path = root.path() / "program.stderr";
  auto stderr_text = [&] {
    std::ifstream in(err_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildProcess program({TW_PROGRAM}, env, -1, err_fd);
    close(err_fd);
    for (int i = 0; i < 150 && stderr_text().find("[shell] page connected") == std::string::npos; ++i) {
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_NE(stderr_text().find("[shell] page connected"), std::string::npos) << stderr_text();
    // Time for the view to write its records, then the program ends as a user closes it.
    std::this_thread::sleep_for(3s);
  }
  fs::remove(err_path);
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root.path() / "home", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  const std::string found = capture("setpriv --reuid=65534 --regid=65534 --clear-groups grep -rlaE 'token=[0-9a-f]{16}' " +
                                    root.path().string() + " 2>/dev/null");
  EXPECT_EQ(found, "") << "another user reads the secret in these files";
}

}  // namespace
}  // namespace tw::testing
