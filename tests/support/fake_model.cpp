#include "support/fake_model.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/testkit.h"

namespace tw::testkit {

namespace {

// Reads up to the first newline; what came before it, or what came before the pipe closed
// or `limit` passed.
std::string first_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
    char c;
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

}  // namespace

fs::path peers_dir() { return fs::path(TW_SOURCE_DIR) / "tests" / "peers"; }

FakeModel::FakeModel(const fs::path& log_file, const fs::path& script, const std::map<std::string, std::string>& env)
    : log_(log_file) {
  // Close-on-exec: no other child of the test (the program, git, an agent CLI) may hold the
  // fake's standard input open, or the fake would outlive this object.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  auto vars = platform::Environment::current();
  for (const auto& [k, v] : env) vars.set(k, v);
  std::vector<std::string> entries = vars.entries();
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "python3", path = (peers_dir() / script).string(), log = log_file.string();
  std::vector<char*> argv = {program.data(), path.data(), log.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("python3 did not start for " + path);
  }
  stdin_fd_ = in[1];
  const std::string first = first_line(out[0], std::chrono::seconds(30));
  ::close(out[0]);
  if (first.rfind("PORT ", 0) != 0) {
    end();
    throw std::runtime_error("fake model did not start: " + first);
  }
  port_ = std::stoi(first.substr(5));
}

FakeModel::~FakeModel() { end(); }

void FakeModel::end() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ <= 0) return;
  // It ends when its standard input closes; a hung handler thread does not hold it.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string FakeModel::log() const { return read_file(log_); }

bool FakeModel::wait_request(const std::string& text, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        for (const auto& l : read_jsonl(log_)) {
          if (l.value("last_user", "").find(text) != std::string::npos) return true;
        }
        return false;
      },
      limit);
}

}  // namespace tw::testkit
