// Test helpers for the plugin tests (header only; never built into the program): a loopback
// HTTP server with fixed answers and a runner for the archive tools that build fixtures.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tw::kimi::testing {

// Serves fixed answers by request target on 127.0.0.1 until destroyed, one request at a
// time. An answer may be slow: the server then holds the connection without a byte.
class FileServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    std::chrono::milliseconds delay{0};
  };

  FileServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  void set(const std::string& target, Answer a) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(a);
  }
  std::string url(const std::string& target) const { return base() + target; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stop_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) break;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      Answer a{404, "", "text/plain", {}};
      {
        std::lock_guard lock(mu_);
        requests_.emplace_back(req.target());
        auto it = answers_.find(std::string(req.target()));
        if (it != answers_.end()) a = it->second;
      }
      auto until = std::chrono::steady_clock::now() + a.delay;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      res.set(http::field::content_type, a.content_type);
      res.body() = a.body;
      res.prepare_payload();
      http::write(socket, res, ec);
    }
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs argv in `dir` (no shell) and returns its exit status; output goes to /dev/null
// unless `out` is given.
inline int run(const std::vector<std::string>& argv, const std::filesystem::path& dir, std::string* out = nullptr) {
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
    if (out) out->append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a Python program (the standard tarfile and zipfile modules write the hostile
// archives no ordinary tool will make).
inline int python(const std::string& program, const std::filesystem::path& dir) {
  return run({"python3", "-c", program}, dir);
}

}  // namespace tw::kimi::testing
