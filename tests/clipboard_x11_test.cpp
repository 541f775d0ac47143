// Clipboard file lists through the real GTK window under a virtual X server, against another
// X client (xclip): files copied in TarnWheel are read by xclip, and files that xclip offers
// paste into a workspace through the paste_files_into command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "files/files.h"
#include "shell/shell.h"
#include "support/program.h"
#include "testkit/testkit.h"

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

TEST(ClipboardX11, FilesCrossBetweenTheWindowAndAnotherClient) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Child xvfb({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, -1, -1);
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 15000), 0) << "Xvfb did not start";
  char buf[32] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  close(fds[0]);
  const std::string display = ":" + std::to_string(std::atoi(buf));
  testkit::ScopedEnv env_display("DISPLAY", display);
  testkit::ScopedEnv env_wayland("WAYLAND_DISPLAY", std::nullopt);

  std::promise<dispatch::WindowControl*> ready;
  std::thread gtk([&] {
    bool shown = shell::run_window("about:blank", [&](dispatch::WindowControl& w) { ready.set_value(&w); });
    if (!shown) ready.set_value(nullptr);
  });
  auto fut = ready.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  dispatch::WindowControl* window = fut.get();
  struct Quit {
    std::thread& t;
    ~Quit() {
      shell::quit_window();
      t.join();
    }
  } quit{gtk};
  ASSERT_NE(window, nullptr);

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
  runner.app().set_window(window);
  files::register_commands(runner.dispatcher());

  // Copied in TarnWheel (cut), read by xclip in both forms.
  runner.ok("clipboard_write_files", {{"paths", {(ws / "a b.txt").string()}}, {"cut", true}});
  EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}), "file://" + ws.string() + "/a%20b.txt\r\n");
  EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"}),
            "cut\nfile://" + ws.string() + "/a%20b.txt");
  EXPECT_EQ(runner.ok("clipboard_has_files", Json::object()), true);
  EXPECT_EQ(runner.ok("clipboard_read_files", Json::object()), (Json{{"paths", {(ws / "a b.txt").string()}}, {"cut", true}}));

  // Offered by xclip (which owns the clipboard until it has served a few requests), pasted.
  const std::string uris = "file://" + outside.string() + "/%E4%BB%8E%E5%A4%96%E9%9D%A2.md\r\nfile://" +
                           outside.string() + "/folder\r\nhttps://example.invalid/not-a-file\r\n";
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  {
    Child xclip({"xclip", "-quiet", "-loops", "20", "-selection", "clipboard", "-i", "-t", "text/uri-list"}, in[0], -1);
    close(in[0]);
    (void)!write(in[1], uris.data(), uris.size());
    close(in[1]);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(runner.ok("clipboard_has_files", Json::object()), true);
    Json pasted = runner.ok("paste_files_into", {{"wsId", ws_id}, {"targetRel", ""}});
    EXPECT_EQ(pasted, (Json{"从外面.md", "folder"}));
  }
  EXPECT_EQ(testkit::read_file(ws / "从外面.md"), "outside");
  EXPECT_EQ(testkit::read_file(ws / "folder/x.txt"), "x");
  EXPECT_TRUE(fs::exists(outside / "从外面.md"));  // a copy leaves the source
  runner.app().set_window(nullptr);
  runner.stop();
}

}  // namespace
}  // namespace tw::testing
