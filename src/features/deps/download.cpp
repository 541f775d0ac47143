// The blocking helpers installers share: progress events, downloads into memory with
// percent progress, the user's ~/.local/bin, placing an executable, and a child whose
// output becomes progress lines. They run on the caller's blocking-pool thread and keep
// nothing between calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "base/core/core.h"
#include "features/deps/deps.h"
#include "platform/folders.h"

namespace tw::deps {

namespace asio = boost::asio;

namespace {

// An announced length is only a promise: memory is reserved up to this much, the rest
// grows as bytes really arrive.
constexpr uint64_t kReserveCap = uint64_t{512} << 20;

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

nlohmann::ordered_json to_json(const DepInstallProgress& p) {
  nlohmann::ordered_json j;
  j["phase"] = p.phase;
  if (p.line) j["line"] = *p.line;
  if (p.percent) j["percent"] = *p.percent;
  if (p.error) j["error"] = *p.error;
  if (p.version) j["version"] = *p.version;
  return j;
}

DepInstallProgress install_progress(std::string phase, std::optional<std::string> line) {
  DepInstallProgress p;
  p.phase = std::move(phase);
  p.line = std::move(line);
  return p;
}

void emit_dep_install(EventSink& events, std::string_view id, const DepInstallProgress& progress) {
  try {
    events.emit_ordered("dep/install/" + std::string(id), to_json(progress));
  } catch (const std::exception&) {
    // A window that is closing drops the event; the operation goes on.
  }
}

DownloadClient download_http_client(const std::optional<ProxyEnv>& proxy) {
  DownloadClient c;
  c.direct = !proxy;
  if (proxy && proxy->url) {
    ProxyUrlCheck check = validate_proxy_url(*proxy->url);
    if (check.ok && check.url) {
      c.proxy = check.url;
    } else if (!check.ok) {
      c.proxy_error = check.error;
    }
  }
  return c;
}

http::Request download_request(const DownloadClient& client, std::string url) {
  http::Request r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers.emplace_back("User-Agent", client.user_agent);
  r.connect_timeout = client.connect_timeout;
  r.total_timeout = client.total_timeout;
  r.idle_timeout = client.idle_timeout;
  r.follow_redirects = true;
  r.receive_buffer = 65536;
  r.direct = client.direct;
  if (client.proxy) {
    r.proxy = client.proxy;
  }
  return r;
}

std::string status_with_reason(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {100, "Continue"}, {101, "Switching Protocols"}, {204, "No Content"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status);
}

std::string download_to_memory(const DownloadClient& client, const std::string& url, const DownloadProgress& progress) {
  // A proxy the client cannot use must not turn into a direct connection behind the
  // user's back.
  if (client.proxy_error) throw AppError::io("下载失败: " + *client.proxy_error);
  struct State {
    long status = 0;
    bool head = false;
    std::optional<uint64_t> length;
    uint64_t received = 0;
    uint8_t last_percent = 0;
    std::string body;
    std::exception_ptr error;
    bool timed_out = false;
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    bool done = false;
    http::Response response;
  } st;

  http::Request req = download_request(client, url);
  req.on_head_length = [&](long status, const std::string&, std::optional<uint64_t> length) {
    // The answers of a redirect chain arrive one after another; the last one counts.
    if (status >= 300 && status < 400) return;
    st.status = status;
    st.head = true;
    st.last_byte = std::chrono::steady_clock::now();
    st.length = length;
    if (status < 200 || status > 299) return;
    if (progress) progress(std::nullopt);
    if (length && *length > 0) st.body.reserve(static_cast<size_t>(std::min(*length, kReserveCap)));
  };
  http::ChunkHandler on_chunk = [&](std::string_view chunk) {
    if (!st.head || st.status < 200 || st.status > 299) return false;
    st.body.append(chunk);
    st.received += chunk.size();
    st.last_byte = std::chrono::steady_clock::now();
    if (st.length && *st.length > 0) {
      uint64_t pct = std::min<uint64_t>(st.received * 100 / *st.length, 100);
      if (pct != st.last_percent) {
        st.last_percent = static_cast<uint8_t>(pct);
        if (progress) progress(st.last_percent);
      }
    }
    return true;
  };

  asio::io_context ioc;
  {
    auto http_client = std::make_unique<http::Client>(ioc.get_executor());
    auto run = [&]() -> asio::awaitable<void> {
      try {
        st.response = co_await http_client->stream(std::move(req), on_chunk);
      } catch (const http::TransportError& e) {
        st.timed_out = e.timed_out();
        st.error = std::current_exception();
      } catch (...) {
        st.error = std::current_exception();
      }
      st.done = true;
    };
    asio::co_spawn(ioc, run(), asio::detached);
    ioc.run();
    // The client's teardown is posted to the loop; let it finish there.
    http_client.reset();
    ioc.restart();
    ioc.run();
  }

  if (st.error) {
    // A host that answered and then went quiet is named as such: curl's own text speaks of
    // bytes per second, which reads like a slow line rather than a dead one.
    const auto quiet = std::chrono::steady_clock::now() - st.last_byte;
    if (st.timed_out && quiet + std::chrono::milliseconds(500) >= client.idle_timeout) {
      const std::string secs = std::to_string(client.idle_timeout.count());
      if (st.head) throw AppError::io("读取响应失败: " + secs + " 秒未收到数据");
      throw AppError::io("下载失败: " + secs + " 秒未收到应答");
    }
    std::string text;
    try {
      std::rethrow_exception(st.error);
    } catch (const std::exception& e) {
      text = e.what();
    }
    if (st.head && st.status >= 200 && st.status <= 299) throw AppError::io("读取响应失败: " + text);
    throw AppError::io("下载失败: " + text);
  }
  long status = st.head ? st.status : st.response.status;
  if (status < 200 || status > 299) throw AppError::io("下载失败，HTTP " + status_with_reason(status));
  return std::move(st.body);
}

std::string download_bytes(EventSink& events, std::string_view id, const DownloadClient& client,
                           const std::string& url) {
  return download_to_memory(client, url, [&](std::optional<uint8_t> percent) {
    DepInstallProgress p = install_progress("downloading");
    p.percent = percent;
    emit_dep_install(events, id, p);
  });
}

fs::path local_bin_dir() {
  auto home = platform::home_dir();
  if (!home) throw AppError::io("无法定位 home 目录");
  return *home / ".local" / "bin";
}

fs::path place_executable(const fs::path& dir, std::string_view name, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw AppError::io("创建 " + dir.string() + " 失败: " + ec.message());
  const fs::path target = dir / std::string(name);
  const fs::path temp = dir / (std::string(name) + ".new");
  const fs::path aside = dir / (std::string(name) + ".bak");
  {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0) throw AppError::io("写临时文件失败: " + errno_text(errno));
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        throw AppError::io("写临时文件失败: " + errno_text(err));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // The umask may have taken bits away; an executable is 0755 whatever it says.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      throw AppError::io("写临时文件失败: " + errno_text(err));
    }
    if (::close(fd) != 0) throw AppError::io("写临时文件失败: " + errno_text(errno));
  }
  // A rename replaces the name even while the old executable runs: the running process
  // keeps its own copy of the old file.
  if (::rename(temp.c_str(), target.c_str()) == 0) return target;
  ::unlink(aside.c_str());
  if (::access(target.c_str(), F_OK) == 0 && ::rename(target.c_str(), aside.c_str()) != 0) {
    throw AppError::io("重命名旧二进制失败: " + errno_text(errno));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) throw AppError::io("放置二进制失败: " + errno_text(errno));
  return target;
}

namespace {

// The last lines of an output, oldest first.
class LineTail {
 public:
  explicit LineTail(size_t keep) : keep_(keep) {}
  void add(std::string line) {
    lines_.push_back(std::move(line));
    if (lines_.size() > keep_) lines_.pop_front();
  }
  void add_text(std::string_view text) {
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      std::string_view l = text.substr(start, nl - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      add(std::string(l));
    }
    if (start < text.size()) add(std::string(text.substr(start)));
  }
  std::string joined() const {
    std::string out;
    for (const auto& l : lines_) {
      if (l.find_first_not_of(" \t") == std::string::npos) continue;
      if (!out.empty()) out += '\n';
      out += l;
    }
    return out;
  }

 private:
  size_t keep_;
  std::deque<std::string> lines_;
};

}  // namespace

ChildOutcome run_child_outcome(EventSink& events, std::string_view id, platform::SpawnOptions command) {
  command.in = platform::Stdio::kNull;
  command.out = platform::Stdio::kPipe;
  command.err = platform::Stdio::kPipe;
  asio::io_context ioc;
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::spawn(command, ioc.get_executor()));
  } catch (const AppError& e) {
    std::string text = e.text();
    // spawn() says "spawn {program}: {reason}"; the user wants the reason.
    if (auto colon = text.find(": "); text.starts_with("spawn ") && colon != std::string::npos) text = text.substr(colon + 2);
    return {"启动失败: " + text, {}};
  }
  auto out = platform::err_no_stdout(child->stdout_pipe);
  auto err = platform::err_no_stderr(child->stderr_pipe);
  std::string err_text;
  // Standard error is drained beside standard output so that neither pipe fills up while
  // the other is read.
  std::thread err_reader([&err, &err_text] {
    char buf[8192];
    for (;;) {
      boost::system::error_code ec;
      size_t n = err.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      err_text.append(buf, n);
    }
  });
  LineTail out_tail(kOutputTailLines);
  std::string pending;
  auto emit_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text = lossy_utf8(line);
    out_tail.add(text);
    emit_dep_install(events, id, install_progress("running", std::move(text)));
  };
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    size_t n = out.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    pending.append(buf, n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) emit_line(pending);
  err_reader.join();
  ChildOutcome r;
  const std::string stderr_text = lossy_utf8(err_text);
  LineTail err_tail(kOutputTailLines);
  err_tail.add_text(stderr_text);
  r.tail = out_tail.joined();
  if (std::string e = err_tail.joined(); !e.empty()) r.tail += (r.tail.empty() ? "" : "\n") + e;
  platform::ExitStatus status;
  try {
    status = child->wait();
  } catch (const std::exception& e) {
    r.error = std::string("等待子进程失败: ") + e.what();
    return r;
  }
  if (status.success()) return r;
  bool blank = stderr_text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
  if (!blank) {
    // The reason already is standard error; the tail keeps to what the reason leaves out.
    r.error = stderr_text;
    r.tail = out_tail.joined();
  } else {
    int code = status.code ? *status.code : (status.signal ? 128 + *status.signal : -1);
    r.error = "退出码 " + std::to_string(code);
  }
  return r;
}

void run_logged_child(EventSink& events, std::string_view id, platform::SpawnOptions command) {
  ChildOutcome r = run_child_outcome(events, id, std::move(command));
  if (r.error) throw AppError::io(*r.error);
}

}  // namespace tw::deps
