// The server's /asset route over real sockets, with files and links in a temporary folder.
#include <arpa/inet.h>
#include <brotli/decode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "shell/conn_limits.h"
#include "shell/shell.h"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

// One GET on a fresh connection, read to the end.
Response get(uint16_t port, const std::string& target, const std::string& headers = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Response r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + headers + "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto split = all.find("\r\n\r\n");
  if (split == std::string::npos || all.size() < 12) return r;
  r.status = std::stoi(all.substr(9, 3));
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  return r;
}

std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

class AssetRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = tw_temp_template("tw-asset-XXXXXX");
    root_ = fs::canonical(mkdtemp(tmpl.data()));
    allowed_ = root_ / "allowed";
    fs::create_directories(allowed_ / "x");
    fs::create_directories(root_ / "outside");
    std::ofstream(allowed_ / "x" / "secret.txt") << "inside";
    std::ofstream(root_ / "outside" / "secret.txt") << "OUTSIDE";
    std::ofstream(allowed_ / "page.html") << "<script>alert(1)</script>";
    std::ofstream(allowed_ / "pic.svg") << "<svg xmlns='http://www.w3.org/2000/svg'/>";
    std::ofstream(allowed_ / "a.png") << "png";
    server_ = std::make_unique<Server>(io_, [](dispatch::CommandCall, const std::shared_ptr<dispatch::CallLane>&) {});
    server_->allow_asset_dir(allowed_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
    fs::remove_all(root_);
  }
  Response asset(const fs::path& p) {
    return get(server_->port(), "/asset?path=" + escape(p.string()) + "&token=" + server_->token());
  }

  fs::path root_, allowed_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> server_;
};

TEST_F(AssetRouteTest, ServesOnlyRegularFilesBeneathTheFolder) {
  fs::create_symlink(root_ / "outside" / "secret.txt", allowed_ / "out-abs");
  fs::create_symlink("../outside/secret.txt", allowed_ / "out-rel");
  fs::create_symlink("x/secret.txt", allowed_ / "in-rel");
  ::mkfifo((allowed_ / "fifo").c_str(), 0600);
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  };
  const std::string t = "&token=" + server_->token();
  const Case cases[] = {
      {"file", "/asset?path=" + escape((allowed_ / "x" / "secret.txt").string()) + t, 200, "inside"},
      {"link that stays inside", "/asset?path=" + escape((allowed_ / "in-rel").string()) + t, 200, "inside"},
      {"absolute link out", "/asset?path=" + escape((allowed_ / "out-abs").string()) + t, 404, ""},
      {"relative link out", "/asset?path=" + escape((allowed_ / "out-rel").string()) + t, 404, ""},
      {"dot-dot out", "/asset?path=" + escape((allowed_ / "x" / ".." / ".." / "outside" / "secret.txt").string()) + t, 404, ""},
      {"dot-dot staying inside", "/asset?path=" + escape((allowed_ / "x" / ".." / "x" / "secret.txt").string()) + t, 200, "inside"},
      {"NUL cut", "/asset?path=" + escape((allowed_ / "x" / "secret.txt").string()) + "%00.png" + t, 404, ""},
      {"relative path", "/asset?path=x/secret.txt" + t, 404, ""},
      {"the folder itself", "/asset?path=" + escape(allowed_.string()) + t, 404, ""},
      {"a fifo", "/asset?path=" + escape((allowed_ / "fifo").string()) + t, 404, ""},
      {"outside any folder", "/asset?path=" + escape((root_ / "outside" / "secret.txt").string()) + t, 404, ""},
      {"no secret", "/asset?path=" + escape((allowed_ / "x" / "secret.txt").string()), 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(server_->port(), c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200 || c.status == 401) { EXPECT_EQ(r.body, c.body); }
  }
}

// A user's .html or .svg opened from the route must not run as part of the app.
TEST_F(AssetRouteTest, ActiveFilesAreSandboxed) {
  for (const char* name : {"page.html", "pic.svg", "a.png"}) {
    SCOPED_TRACE(name);
    auto r = asset(allowed_ / name);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Security-Policy: sandbox"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
  }
}

// The page is loaded from a URL holding the secret; a cache that stores the answer keeps
// the URL beside it. Only the hashed bundle files may be kept.
TEST_F(AssetRouteTest, NothingReachedWithTheSecretMayBeStored) {
  const std::string t = "token=" + server_->token();
  for (const std::string& target : std::vector<std::string>{"/?" + t, "/", "/tasks/1?" + t, "/ipc?" + t, "/asset?path=%2Fnone&" + t}) {
    SCOPED_TRACE(target);
    auto r = get(server_->port(), target);
    ASSERT_NE(r.status, 0);
    EXPECT_NE(r.head.find("Cache-Control: no-store"), std::string::npos) << r.head;
  }
}

// The check and the open were once two steps: a folder swapped for a link between them
// served a file from outside.
TEST_F(AssetRouteTest, ALinkSwappedInWhileServingNeverLeadsOut) {
  fs::create_symlink(root_ / "outside", allowed_ / "swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = (allowed_ / "x").string(), b = (allowed_ / "swap").string();
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int inside = 0, outside = 0;
  for (int i = 0; i < 4000; ++i) {
    auto r = asset(allowed_ / "x" / "secret.txt");
    if (r.body == "inside") ++inside;
    if (r.body == "OUTSIDE") ++outside;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 0) << "the race was not exercised";
}

// A preview allows one file, not its folder: its neighbours stay out of reach.
TEST_F(AssetRouteTest, ASingleAllowedFileOpensNothingBesideIt) {
  fs::create_directories(root_ / "ws");
  std::ofstream(root_ / "ws" / "shown.png") << "shown";
  std::ofstream(root_ / "ws" / "neighbour.txt") << "neighbour";
  fs::create_symlink(root_ / "outside" / "secret.txt", root_ / "ws" / "link.png");
  EXPECT_TRUE(server_->allow_asset_file(root_ / "ws" / "shown.png"));
  EXPECT_FALSE(server_->allow_asset_file(root_ / "ws"));
  EXPECT_FALSE(server_->allow_asset_file(root_ / "ws" / "missing.png"));
  EXPECT_EQ(asset(root_ / "ws" / "shown.png").body, "shown");
  EXPECT_EQ(asset(root_ / "ws" / "neighbour.txt").status, 404);
  EXPECT_EQ(asset(root_ / "ws" / "link.png").status, 404);
  // Allowing a link allows the file it names, by that file's own path.
  EXPECT_TRUE(server_->allow_asset_file(root_ / "ws" / "link.png"));
  EXPECT_EQ(asset(root_ / "outside" / "secret.txt").body, "OUTSIDE");
}

// The page's own files reach a loader that accepts no brotli (WebKit's, over plain HTTP) as
// the bytes the packed form holds, request after request, now that no plain copy is kept.
TEST_F(AssetRouteTest, ThePagesFilesAreTheSameBytesWithAndWithoutBrotli) {
  const Response packed = get(server_->port(), "/", "Accept-Encoding: gzip, deflate, br\r\n");
  ASSERT_EQ(packed.status, 200);
  ASSERT_NE(packed.head.find("Content-Encoding: br"), std::string::npos) << packed.head;
  std::string unpacked(packed.body.size() * 20 + 4096, '\0');
  size_t size = unpacked.size();
  ASSERT_EQ(BrotliDecoderDecompress(packed.body.size(),
                                    reinterpret_cast<const uint8_t*>(packed.body.data()), &size,
                                    reinterpret_cast<uint8_t*>(unpacked.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  unpacked.resize(size);
  ASSERT_NE(unpacked.find("<html"), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    const Response plain =
        get(server_->port(), i == 0 ? "/" : "/index.html", "Accept-Encoding: gzip, deflate\r\n");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.head.find("Content-Encoding"), std::string::npos) << plain.head;
    EXPECT_EQ(plain.body, unpacked);
  }
}

TEST(ConnectionLimiter, AuthorisingTwiceKeepsTheConnectionOpen) {
  // Every request of a kept-alive connection that carries the secret authorises it again.
  ConnectionLimiter limiter({/*total=*/4, /*pending=*/2});
  auto a = limiter.admit([] {});
  ASSERT_TRUE(a.admitted);
  limiter.authorise(a.id);
  limiter.authorise(a.id);
  EXPECT_EQ(limiter.open(), 1u);
  EXPECT_EQ(limiter.pending(), 0u);
  limiter.release(a.id);
  EXPECT_EQ(limiter.open(), 0u);
}

TEST(ConnectionLimiter, OldestPendingMakeRoomAndAuthorisedStay) {
  ConnectionLimiter limiter({/*total=*/4, /*pending=*/2});
  std::vector<int> closed;
  auto closer = [&](int n) { return [&closed, n] { closed.push_back(n); }; };
  auto a = limiter.admit(closer(1));
  auto b = limiter.admit(closer(2));
  ASSERT_TRUE(a.admitted && b.admitted);
  limiter.authorise(a.id);
  auto c = limiter.admit(closer(3));
  EXPECT_TRUE(c.admitted);
  EXPECT_TRUE(c.evicted.empty());
  auto d = limiter.admit(closer(4));  // two pending already (2, 3): the oldest goes
  ASSERT_EQ(d.evicted.size(), 1u);
  d.evicted[0]();
  EXPECT_EQ(closed, std::vector<int>{2});
  limiter.release(b.id);  // its release after eviction changes nothing
  EXPECT_EQ(limiter.open(), 3u);
  limiter.authorise(c.id);
  limiter.authorise(d.id);
  auto e = limiter.admit(closer(5));  // 4 open, only authorised ones: room for one pending
  EXPECT_TRUE(e.admitted);
  auto f = limiter.admit(closer(6));  // full of authorised connections but e: e goes
  EXPECT_TRUE(f.admitted);
  ASSERT_EQ(f.evicted.size(), 1u);
  limiter.authorise(f.id);
  auto g = limiter.admit(closer(7));  // nothing left to evict
  EXPECT_FALSE(g.admitted);
  limiter.release(a.id);
  EXPECT_TRUE(limiter.admit(closer(8)).admitted);
  EXPECT_EQ(limits_for_fd_limit(1024).total, 768u);
  EXPECT_EQ(limits_for_fd_limit(1024).pending, 256u);
  EXPECT_LE(limits_for_fd_limit(64).total, 16u);
}

}  // namespace
}  // namespace tw::shell
