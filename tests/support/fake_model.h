// The fake model APIs of tests/peers, started from a test. Each one listens on a random
// loopback port, prints "PORT <n>" once it does, logs every request it sees as one JSON
// line and ends when its standard input closes, so it never outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace tw::testkit {

// tests/peers: the fake model APIs and the pinned agent CLIs (node_modules).
std::filesystem::path peers_dir();

// One fake model API, running until this object goes. A relative `script` is one of
// peers_dir(); `env` is added to the environment it starts in. Throws when it does not
// come up.
class FakeModel {
 public:
  explicit FakeModel(const std::filesystem::path& log_file, const std::filesystem::path& script = "fake_anthropic.py",
                     const std::map<std::string, std::string>& env = {});
  ~FakeModel();
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests it has seen, one JSON object per line.
  std::string log() const;
  // Waits until a logged request's last user text holds `text`.
  bool wait_request(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  void end();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::filesystem::path log_;
};

}  // namespace tw::testkit
