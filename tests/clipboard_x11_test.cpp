// Clipboard file lists through the real GTK window under a virtual X server, against another
// X client (xclip): files copied in TarnWheel are read by xclip, and files that xclip offers
// paste into a workspace through the paste_files_into command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "features/files/files.h"
#include "store/workspaces.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/virtual_display.h"
#include "support/window_checks.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// One child in its own process group, ended (by its pid) with the object.
class Child {
 public:
  Child(std::vector<std::string> args, int in_fd, int out_fd, int extra_fd = -1) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int devnull = open("/dev/null", O_RDWR);
      dup2(in_fd >= 0 ? in_fd : devnull, 0);
      dup2(out_fd >= 0 ? out_fd : devnull, 1);
      dup2(devnull, 2);
      (void)extra_fd;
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
    for (int i = 0; i < 60 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs `args` with `input` on stdin; answers stdout.
std::string run(std::vector<std::string> args, const std::string& input = {}) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  std::string text;
  {
    Child c(std::move(args), in[0], out[1]);
    close(in[0]);
    close(out[1]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    char buf[4096];
    ssize_t n;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && (n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
  }
  return text;
}

// The checks, run in the window's process; answers what failed (empty when nothing did).
std::string exercise(dispatch::WindowControl& window) {
  std::ostringstream out;
#define CHECK_EQ(a, b) \
  do {                 \
    if (!((a) == (b))) out << __LINE__ << ": " #a " != " #b "\n"; \
  } while (0)
#define CHECK_TRUE(a) \
  do {                \
    if (!(a)) out << __LINE__ << ": " #a "\n"; \
  } while (0)
  testkit::TempDir tmp("tw-clip-x11");
  fs::path ws = tmp / "ws", outside = tmp / "outside";
  testkit::write_file(ws / "a b.txt", "a");
  testkit::write_file(outside / "从外面.md", "outside");
  testkit::write_file(outside / "folder/x.txt", "x");

  testkit::NullSink sink;
  testkit::CommandRunner runner(sink);
  auto st = testkit::open_state(tmp / "data");
  int64_t ws_id;
  {
    auto conn = st->db->lock();
    ws_id = store::upsert_workspace(*conn, "ws", ws.string(), false).id;
  }
  runner.app().manage(st);
  runner.app().set_window(&window);
  files::register_commands(runner.dispatcher());

  // Copied in TarnWheel (cut), read by xclip in both forms.
  runner.ok("clipboard_write_files", {{"paths", {(ws / "a b.txt").string()}}, {"cut", true}});
  CHECK_EQ(run({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}), "file://" + ws.string() + "/a%20b.txt\r\n");
  CHECK_EQ(run({"xclip", "-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"}),
            "cut\nfile://" + ws.string() + "/a%20b.txt");
  CHECK_EQ(runner.ok("clipboard_has_files", Json::object()), true);
  CHECK_EQ(runner.ok("clipboard_read_files", Json::object()), (Json{{"paths", {(ws / "a b.txt").string()}}, {"cut", true}}));

  // Offered by xclip (which owns the clipboard until it is ended), pasted. Until xclip has
  // taken the selection the window still owns its own cut list, so the paste would move
  // "a b.txt" instead: wait until another client reads xclip's list.
  const std::string uris = "file://" + outside.string() + "/%E4%BB%8E%E5%A4%96%E9%9D%A2.md\r\nfile://" +
                           outside.string() + "/folder\r\nhttps://example.invalid/not-a-file\r\n";
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
  {
    Child xclip({"xclip", "-quiet", "-selection", "clipboard", "-i", "-t", "text/uri-list"}, in[0],
                -1);
    close(in[0]);
    (void)!write(in[1], uris.data(), uris.size());
    close(in[1]);
    bool offered = false;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !offered && std::chrono::steady_clock::now() < until;) {
      offered = run({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}) == uris;
      if (!offered) std::this_thread::sleep_for(100ms);
    }
    CHECK_TRUE(offered);
    if (offered) {
      CHECK_EQ(runner.ok("clipboard_has_files", Json::object()), true);
      Json pasted = runner.ok("paste_files_into", {{"wsId", ws_id}, {"targetRel", ""}});
      CHECK_EQ(pasted, (Json{"从外面.md", "folder"}));
    }
  }
  CHECK_EQ(testkit::read_file(ws / "从外面.md"), "outside");
  CHECK_EQ(testkit::read_file(ws / "folder/x.txt"), "x");
  CHECK_TRUE(fs::exists(outside / "从外面.md"));  // a copy leaves the source
  runner.app().set_window(nullptr);
  runner.stop();
  return out.str();
#undef CHECK_EQ
#undef CHECK_TRUE
}

TEST(ClipboardX11, FilesCrossBetweenTheWindowAndAnotherClient) {
  if (!VirtualDisplay::available() || !fs::exists("/usr/bin/xclip"))
    GTEST_SKIP() << "Xvfb or xclip is not installed";
  VirtualDisplay xvfb("1024x768x24");
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  EXPECT_TRUE(run_checks_in_window(xvfb, exercise));
}

}  // namespace
}  // namespace tw::testing
