// Single instance over a Unix socket: the first launch listens; a later launch sends its
// arguments as one JSON line and waits for "ok". Only the same user may connect.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "platform/sockets.h"
#include "shell/shell.h"

namespace tw::shell {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using Json = nlohmann::json;

constexpr std::chrono::seconds kHandOffTime{5};

fs::path instance_socket_path() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    return fs::path(run) / "com.tarnwheel.desktop.sock";
  }
  fs::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c) config = c;
  else if (const char* h = std::getenv("HOME"); h && *h) config = fs::path(h) / ".config";
  else config = "/tmp";
  return config / "com.tarnwheel.desktop" / "instance.sock";
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool fill_address(const fs::path& path, sockaddr_un* addr) {
  std::string p = path.string();
  if (p.size() >= sizeof(addr->sun_path)) return false;
  *addr = {};
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, p.c_str(), p.size() + 1);
  return true;
}

// True when something accepts connections at `path`.
bool someone_listens(const fs::path& path) {
  sockaddr_un addr;
  if (!fill_address(path, &addr)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

bool SingleInstance::hand_off(const fs::path& path, const std::vector<std::string>& args) {
  sockaddr_un addr;
  if (!fill_address(path, &addr)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return false;
  }
  std::error_code ec;
  std::string line =
      Json{{"args", args}, {"cwd", fs::current_path(ec).string()}}.dump(-1, ' ', false,
                                                                       Json::error_handler_t::replace) +
      "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 10'000) <= 0) return false;
  char buf[8];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  return n >= 2 && std::string_view(buf, 2) == "ok";
}

struct SingleInstance::Impl : std::enable_shared_from_this<Impl> {
  // Every use of the acceptor runs on one strand, the close at shutdown included: closing it
  // from the main thread while the loop re-arms its accept crashed the reactor.
  Impl(asio::io_context& io, fs::path path, OnArgs on_args)
      : acceptor(asio::make_strand(io)), path(std::move(path)), on_args(std::move(on_args)) {}
  local::acceptor acceptor;
  fs::path path;
  OnArgs on_args;

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      local::socket sock(acceptor.get_executor());
      const boost::system::error_code ec = co_await platform::accept_cloexec(acceptor, sock);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(acceptor.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(local::socket sock) {
    auto self = shared_from_this();
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::getuid()) {
      log_line("[open-with]", "refused a launch hand-off from another user");
      co_return;
    }
    asio::streambuf buf(1 << 20);
    // A second launch writes its line at once; a connection that stays silent is closed
    // rather than kept for ever.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(sock.get_executor(), kHandOffTime);
    auto first = co_await (asio::async_read_until(sock, buf, '\n', asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() != 0) co_return;
    auto [ec, n] = std::get<0>(first);
    if (ec) co_return;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    Json msg = tw::json::parse_limited<Json>(line, false);
    std::vector<std::string> args;
    std::string cwd;
    if (msg.is_object() && msg["args"].is_array()) {
      for (auto& a : msg["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
      if (msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
    }
    on_args(std::move(args), std::move(cwd));
    co_await asio::async_write(sock, asio::buffer("ok\n", 3), asio::as_tuple(asio::use_awaitable));
  }
};

SingleInstance::SingleInstance(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  std::error_code fec;
  fs::remove(impl_->path, fec);
}

std::unique_ptr<SingleInstance> SingleInstance::listen(asio::io_context& io, const fs::path& path,
                                                       OnArgs on_args) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  auto impl = std::make_shared<Impl>(io, path, std::move(on_args));
  for (int attempt = 0; attempt < 2; ++attempt) {
    boost::system::error_code bec;
    try {
      platform::open_cloexec(impl->acceptor, local());
    } catch (const boost::system::system_error& e) {
      bec = e.code();
    }
    if (!bec) {
      impl->acceptor.bind(local::endpoint(path.string()), bec);
    }
    if (!bec) {
      ::chmod(path.c_str(), 0600);
      impl->acceptor.listen(asio::socket_base::max_listen_connections, bec);
      if (!bec) impl->acceptor.native_non_blocking(true, bec);
      if (bec) return nullptr;
      asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
      return std::unique_ptr<SingleInstance>(new SingleInstance(impl));
    }
    impl->acceptor.close(bec);
    if (someone_listens(path)) return nullptr;
    fs::remove(path, ec);  // left behind by an instance that died
  }
  return nullptr;
}

}  // namespace tw::shell
