#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tw::testing {

namespace fs = std::filesystem;

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

std::optional<int> exit_status_of(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid) {
    return std::nullopt;
  }
  return info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : W_EXITCODE(0, info.si_status);
}

std::string tail_of(const std::string& text, size_t lines) {
  if (text.empty()) return "(nothing)\n";
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (size_t seen = 0; at > 0; --at) {
    if (text[at - 1] == '\n' && ++seen == lines) break;
  }
  return text.substr(at);
}

std::string read_first_line(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string line;
  if (closed) *closed = false;
  for (auto end = std::chrono::steady_clock::now() + limit; line.find('\n') == std::string::npos;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tw-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::map<std::string, std::string> isolated_env(const fs::path& root) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = (root / "home").string();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  env["XDG_STATE_HOME"] = (root / "state").string();
  env["XDG_RUNTIME_DIR"] = (root / "run").string();
  // git looks for a repository no higher than the test's folder: a .git above the system's
  // temporary folder would make every plain folder of the test part of it.
  env["GIT_CEILING_DIRECTORIES"] = root.string();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  // Tests read the program's own descriptors and mappings from /proc as its user, which a
  // process that made itself undumpable refuses; the test of that sets this to "0".
  env["TARNWHEEL_DUMPABLE"] = "1";
  // The real opencode serve can take longer than the program's ten seconds to answer its
  // health check while the whole suite runs side by side.
  env["TW_OPENCODE_READY_TIMEOUT_MS"] = "60000";
  for (auto& d : {"home", "data", "config", "state", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  return env;
}

namespace {

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            int out_fd, int err_fd) {
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

Program::Program(const fs::path& root, std::vector<std::string> extra_args,
                 std::map<std::string, std::string> extra_env) {
  auto env = isolated_env(root);
  for (auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> args{TW_PROGRAM, "--headless"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  stderr_path_ = root / "program.stderr";
  int err_fd = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_ = spawn(args, env, pipefd[1], err_fd);
  close(pipefd[1]);
  close(err_fd);

  const std::string line = read_first_line(pipefd[0], std::chrono::seconds(20));
  close(pipefd[0]);
  auto nl = line.find('\n');
  if (nl == std::string::npos) throw std::runtime_error("the program printed no URL: " + stderr_text());
  url_ = line.substr(0, nl);
  auto colon = url_.rfind(':');
  port_ = static_cast<unsigned short>(std::stoi(url_.substr(colon + 1)));
  token_ = url_.substr(url_.find("token=") + 6);
}

int Program::terminate() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

std::optional<int> Program::wait_for_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

Program::~Program() { terminate(); }

std::string Program::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run_program(const fs::path& root, std::vector<std::string> args, std::chrono::seconds timeout, std::string* err) {
  auto env = isolated_env(root);
  args.insert(args.begin(), TW_PROGRAM);
  int devnull = open("/dev/null", O_WRONLY);
  const fs::path err_path = root / "run_program.stderr";
  int err_fd = err ? open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : devnull;
  pid_t pid = spawn(args, env, devnull, err_fd);
  close(devnull);
  if (err) close(err_fd);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    status = -1;
  }
  if (err) {
    std::ifstream in(err_path);
    std::stringstream ss;
    ss << in.rdbuf();
    *err = ss.str();
  }
  return status;
}

WsClient::Options page_options(unsigned short port, const std::string& token,
                               std::function<std::string()> diagnostics) {
  WsClient::Options o;
  o.query_token = token;
  o.origin = "http://127.0.0.1:" + std::to_string(port);
  o.diagnostics = std::move(diagnostics);
  return o;
}

WsClient::Options window_options(const Program& program) {
  return page_options(program.port(), program.token(),
                      [&program] { return program.stderr_text(); });
}

}  // namespace tw::testing
