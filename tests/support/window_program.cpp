#include "support/window_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/program.h"

namespace tw::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(step)) {
    if (cond()) return true;
  }
  return cond();
}

std::string screenshot(const std::string& display, const fs::path& shot,
                       const std::string& format) {
  capture("DISPLAY=" + display + " import -window root " + shot.string() + " 2>/dev/null");
  return capture("convert " + shot.string() + " -format '" + format + "' info: 2>/dev/null");
}

size_t screen_colours(const std::string& display, const fs::path& shot) {
  const std::string count = screenshot(display, shot, "%k");
  return count.empty() ? 0 : std::stoul(count);
}

namespace {

// The argument and environment arrays execvpe takes, made before the fork: the child of a
// process with threads may only call what is safe after a fork.
struct ExecArgs {
  std::vector<std::string> strings;
  std::vector<char*> argv, envp;

  ExecArgs(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : strings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

std::map<std::string, std::string> window_env(const fs::path& root, const std::string& display,
                                              const WindowOptions& options) {
  auto env = isolated_env(root);
  // WebKit keeps its caches there: under the test's folder, not the developer's.
  env["XDG_CACHE_HOME"] = (root / "cache").string();
  env["DISPLAY"] = display;
  if (options.read_address) env["TARNWHEEL_PRINT_URL"] = "1";
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  return env;
}

}  // namespace

WindowProgram::WindowProgram(const fs::path& root, const VirtualDisplay& display,
                             WindowOptions options)
    : display_(display), err_path_(root / "program.stderr") {
  std::vector<std::string> args = options.launcher;
  args.push_back(TW_PROGRAM);
  const ExecArgs exec(args, window_env(root, display.name(), options));
  int out[2] = {-1, -1};
  if (options.read_address && pipe2(out, O_CLOEXEC) != 0) return;
  const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(devnull, 0);
    dup2(out[1] >= 0 ? out[1] : devnull, 1);
    dup2(err, 2);
    execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  close(err);
  close(devnull);
  if (!options.read_address) return;
  close(out[1]);
  address_line_ = read_first_line(out[0], kWindowLimit, &output_closed_);
  close(out[0]);
  const std::string prefix = "http://127.0.0.1:";
  const size_t port_end = address_line_.find("/?token=");
  if (!address_line_.starts_with(prefix) || port_end == std::string::npos) return;
  port_ = static_cast<unsigned short>(
      std::stoi(address_line_.substr(prefix.size(), port_end - prefix.size())));
  token_ = address_line_.substr(port_end + 8, address_line_.find('\n') - port_end - 8);
}

WindowProgram::~WindowProgram() {
  stop(std::chrono::seconds(10));
}

int WindowProgram::stop(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  if (!exit_status()) {
    kill(-pid_, SIGTERM);
    wait_until([this] { return exit_status().has_value(); }, limit, 50ms);
  }
  // What it started (the web processes) goes with it. Until it is reaped its pid, and with
  // it the group's, cannot be another process's.
  kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::optional<int> WindowProgram::exit_status() const {
  if (pid_ <= 0) return std::nullopt;
  return exit_status_of(pid_);
}

std::string WindowProgram::stderr_text() const {
  std::ifstream in(err_path_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string WindowProgram::diagnosis() const {
  std::string out = "the program ";
  if (pid_ <= 0) {
    out += "did not start";
  } else if (auto status = exit_status()) {
    out += describe_exit(*status);
  } else {
    out += "is still running";
  }
  return out + "; " + display_.state() + "; its stderr ends:\n" + tail_of(stderr_text());
}

::testing::AssertionResult WindowProgram::failure(const std::string& what) const {
  return ::testing::AssertionFailure() << what << "; " << diagnosis();
}

::testing::AssertionResult WindowProgram::address_printed() const {
  if (port_ != 0) return ::testing::AssertionSuccess();
  // A program that closed its output is ending: its status is worth the moment.
  if (output_closed_) wait_until([this] { return exit_status().has_value(); }, 10s, 50ms);
  return failure("the program printed no address" +
                 (output_closed_ ? std::string(" before it closed its output")
                                 : " within " + std::to_string(kWindowLimit.count()) + " s") +
                 " (it printed \"" + address_line_ + "\")");
}

::testing::AssertionResult WindowProgram::wait_for_stderr(const std::string& text,
                                                          const std::string& missing,
                                                          std::chrono::seconds limit) const {
  const bool seen = wait_until(
      [&] { return stderr_text().find(text) != std::string::npos || exit_status(); }, limit);
  if (seen && stderr_text().find(text) != std::string::npos) return ::testing::AssertionSuccess();
  return failure(missing + " (no \"" + text + "\" on stderr" +
                 (seen ? "" : " within " + std::to_string(limit.count()) + " s") + ")");
}

::testing::AssertionResult WindowProgram::wait_for_page(std::chrono::seconds limit) const {
  return wait_for_stderr("[shell] page connected", "the page did not load", limit);
}

::testing::AssertionResult WindowProgram::wait_for_window(std::string* tree,
                                                          std::chrono::seconds limit) const {
  std::string seen;
  const bool open = wait_until(
      [&] {
        seen = capture("DISPLAY=" + display_.name() + " xwininfo -root -tree 2>/dev/null");
        return seen.find("\"TarnWheel\"") != std::string::npos || exit_status();
      },
      limit);
  if (tree) *tree = seen;
  if (open && seen.find("\"TarnWheel\"") != std::string::npos) return ::testing::AssertionSuccess();
  return failure("the window did not open" +
                 (open ? std::string() : " within " + std::to_string(limit.count()) + " s"))
         << "\nthe display's windows:\n"
         << seen;
}

std::string WindowProgram::window_id() const {
  std::string id =
      capture("DISPLAY=" + display_.name() + " xdotool search --name '^TarnWheel$' 2>/dev/null");
  return id.substr(0, id.find('\n'));
}

WsClient::Options window_options(const WindowProgram& program) {
  return page_options(program.port(), program.token(), [&program] { return program.diagnosis(); });
}

nlohmann::json open_tab(WsClient& ws, const std::string& url, std::chrono::seconds limit) {
  nlohmann::json created;
  wait_until(
      [&] {
        created = ws.call("plugin:webview|create_webview", {{"options",
                                                             {{"label", "browser-t1"},
                                                              {"url", url},
                                                              {"x", 100},
                                                              {"y", 80},
                                                              {"width", 800},
                                                              {"height", 500}}}});
        return created.contains("ok");
      },
      limit);
  return created;
}

}  // namespace tw::testing
