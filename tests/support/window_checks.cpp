#include "support/window_checks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "shell/shell.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/window_program.h"

namespace tw::testing {

namespace {

using Clock = std::chrono::steady_clock;

// In the child: the window on the main thread, the checks on a second one; what they
// report goes to `report`.
[[noreturn]] void run_child(const std::function<std::string(dispatch::WindowControl&)>& checks,
                            WindowCheckLimits limits, int report) {
  std::promise<dispatch::WindowControl*> ready;
  std::string failure;
  std::thread runner([&] {
    auto opened = ready.get_future();
    if (opened.wait_for(limits.open) != std::future_status::ready) {
      failure = "the window did not open within " + std::to_string(limits.open.count()) + " s";
    } else if (dispatch::WindowControl* window = opened.get()) {
      try {
        failure = checks(*window);
        if (!failure.empty()) failure = "the checks failed:\n" + failure;
      } catch (const std::exception& e) {
        failure = std::string("the checks threw: ") + e.what();
      }
    } else {
      failure = "run_window could not show the window";
    }
    shell::quit_window();
  });
  const bool shown =
      shell::run_window("about:blank", [&](dispatch::WindowControl& w) { ready.set_value(&w); });
  if (!shown) ready.set_value(nullptr);
  runner.join();
  const std::string answer = failure.empty() ? "ok" : failure;
  (void)!write(report, answer.data(), answer.size());
  _exit(0);
}

// The child's report, read until it closes the pipe or `end` passes.
std::string read_report(int fd, Clock::time_point end, bool& whole) {
  std::string text;
  whole = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return text;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      whole = n == 0;
      return text;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

::testing::AssertionResult run_checks_in_window(
    const VirtualDisplay& display,
    const std::function<std::string(dispatch::WindowControl&)>& checks, WindowCheckLimits limits) {
  TempDir dir;
  const auto err_path = dir.path() / "window.stderr";
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto end = Clock::now() + limits.run;
  const pid_t child = fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    setpgid(0, 0);
    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    close(report[0]);
    dup2(err, 2);
    run_child(checks, limits, report[1]);
  }
  close(err);
  close(report[1]);
  bool whole = false;
  const std::string result = read_report(report[0], end, whole);
  close(report[0]);
  // A child that reported has little left to do; one that did not is waited for no longer.
  wait_until([&] { return exit_status_of(child).has_value(); },
             whole ? std::chrono::seconds(30) : std::chrono::seconds(0),
             std::chrono::milliseconds(50));
  const bool ended = exit_status_of(child).has_value();
  // Whatever it left running (its web processes) goes with it.
  kill(-child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  std::string what;
  if (!whole || !ended) {
    what = "the window's child did not report within " + std::to_string(limits.run.count()) +
           " s (it reported \"" + result + "\")";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    what = "the window's child " + describe_exit(status) + " (it reported \"" + result + "\")";
  } else if (result != "ok") {
    what = result;
  } else {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << what << "; " << display.state() << "\nthe child's stderr ends:\n"
         << tail_of(testkit::read_file(err_path));
}

}  // namespace tw::testing
