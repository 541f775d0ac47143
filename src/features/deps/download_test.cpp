#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "features/deps/deps.h"
#include "support/file_server.h"
#include "support/testkit.h"

namespace tw::deps {
namespace {

using Json = nlohmann::json;
using testkit::FileServer;

std::vector<Json> install_events(testkit::RecordingSink& sink, const std::string& id) {
  std::vector<Json> out;
  for (const auto& e : sink.snapshot()) {
    if (e.name == "dep/install/" + id) out.push_back(e.payload);
  }
  return out;
}

std::vector<int> percents(const std::vector<Json>& events) {
  std::vector<int> out;
  for (const auto& e : events) {
    if (e.contains("percent")) out.push_back(e["percent"].get<int>());
  }
  return out;
}

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.text();
  }
  return "(no error)";
}

TEST(Download, ProgressEventsFollowTheAnnouncedLength) {
  FileServer server;
  std::string big(1 << 20, 'b');
  server.set("/one", {.body = "tiny file"});
  server.set("/big", {.body = big, .chunk = 4096});
  server.set("/nolen", {.body = big, .framing = FileServer::Framing::kNoLength});
  server.set("/chunked", {.body = big, .framing = FileServer::Framing::kChunked, .chunk = 10000});
  server.set("/empty", {.body = ""});
  struct Case {
    const char* target;
    const std::string* body;
    bool counts_up;
    std::vector<int> exact;
  };
  const std::string tiny = "tiny file", none;
  const Case cases[] = {
      {"/one", &tiny, false, {100}},
      {"/big", &big, true, {}},
      {"/nolen", &big, false, {}},
      {"/chunked", &big, false, {}},
      {"/empty", &none, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testkit::RecordingSink sink;
    std::string got = download_bytes(sink, "codex", download_http_client(std::nullopt), server.url(c.target));
    EXPECT_EQ(got, *c.body);
    auto events = install_events(sink, "codex");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().dump(), R"({"phase":"downloading"})");
    std::vector<int> p = percents(events);
    if (c.counts_up) {
      ASSERT_FALSE(p.empty());
      EXPECT_EQ(p.back(), 100);
      for (size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]);
      EXPECT_GT(p.front(), 0);
    } else {
      EXPECT_EQ(p, c.exact);
    }
  }
  // Every download said who it is.
  for (const auto& s : server.seen()) EXPECT_NE(s.head.find("User-Agent: TarnWheel"), std::string::npos);
}

TEST(Download, FailuresCarryTheirTexts) {
  FileServer server;
  server.set("/gone", {.status = 410, .reason = "Gone", .body = "x"});
  server.set("/short", {.body = "only this", .framing = FileServer::Framing::kShortOfLength, .announced = 1ull << 50});
  server.set("/redirect", {.status = 302, .reason = "Found", .headers = {{"Location", "/missing"}}});
  testkit::RecordingSink sink;
  auto client = download_http_client(std::nullopt);
  EXPECT_EQ(error_text([&] { download_bytes(sink, "claude", client, server.url("/missing")); }),
            "下载失败，HTTP 404 Not Found");
  EXPECT_EQ(error_text([&] { download_bytes(sink, "claude", client, server.url("/gone")); }), "下载失败，HTTP 410 Gone");
  EXPECT_EQ(error_text([&] { download_bytes(sink, "claude", client, server.url("/redirect")); }),
            "下载失败，HTTP 404 Not Found");
  EXPECT_TRUE(install_events(sink, "claude").empty()) << "a refused download emits nothing";

  // A length of a petabyte is announced and never sent: no such allocation, a read error.
  std::string text = error_text([&] { download_bytes(sink, "claude", client, server.url("/short")); });
  EXPECT_TRUE(text.starts_with("读取响应失败: ")) << text;

  EXPECT_TRUE(error_text([&] { download_bytes(sink, "claude", client, "http://127.0.0.1:1/x"); }).starts_with("下载失败: "));
  EXPECT_TRUE(error_text([&] { download_bytes(sink, "claude", client, "not a url"); }).starts_with("下载失败: "));
}

// A host that answers and then sends nothing ends the download after the silence limit,
// with that reason, long before the overall limit; one that never answers does too.
TEST(Download, ASilentHostEndsTheDownload) {
  FileServer server;
  server.set("/stalled", {.body = "first bytes", .framing = FileServer::Framing::kShortOfLength, .announced = 1 << 20,
                          .stall = true});
  testkit::RecordingSink sink;
  auto client = download_http_client(std::nullopt);
  EXPECT_EQ(client.idle_timeout, std::chrono::seconds(30));
  client.idle_timeout = std::chrono::seconds(2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { download_bytes(sink, "codex", client, server.url("/stalled")); }),
            "读取响应失败: 2 秒未收到数据");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(download_request(client, server.url("/x")).idle_timeout, std::chrono::seconds(2));
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// tinyproxy from Debian, in the foreground on a loopback port of its own.
class TinyProxy {
 public:
  explicit TinyProxy(const fs::path& dir) : port_(free_port()) {
    fs::path conf = dir / "tinyproxy.conf";
    testkit::write_file(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\n" +
                                  "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" + (dir / "tinyproxy.log").string() +
                                  "\"\n");
    platform::SpawnOptions o;
    o.program = "/usr/bin/tinyproxy";
    o.args = {"-d", "-c", conf.string()};
    o.out = platform::Stdio::kNull;
    o.err = platform::Stdio::kNull;
    child_.emplace(platform::ChildProcess::spawn(o, io_.get_executor()));
    testkit::eventually([&] { return accepts(port_); }, std::chrono::seconds(10));
  }
  ~TinyProxy() { child_->kill_tree(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::io_context io_;
  uint16_t port_;
  std::optional<platform::ChildProcess> child_;
};

TEST(Download, GoesThroughTheProxyOrNowhere) {
  if (!fs::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  testkit::TempDir dir("tw-deps-proxy");
  FileServer server;
  server.set("/asset", {.body = "through the proxy"});
  TinyProxy proxy(dir.path());
  testkit::RecordingSink sink;
  auto client = download_http_client(ProxyEnv{proxy.url(), "ignored.example"});
  EXPECT_EQ(client.proxy, proxy.url());
  EXPECT_EQ(download_bytes(sink, "opencode", client, server.url("/asset")), "through the proxy");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_NE(server.seen()[0].head.find("tinyproxy"), std::string::npos) << server.seen()[0].head;

  // A proxy that is not there, or one the client cannot speak to, fails the download; it
  // never falls back to a direct connection.
  auto dead = download_http_client(ProxyEnv{"http://127.0.0.1:1", std::nullopt});
  EXPECT_TRUE(error_text([&] { download_bytes(sink, "opencode", dead, server.url("/asset")); }).starts_with("下载失败: "));
  auto socks = download_http_client(ProxyEnv{"socks5://127.0.0.1:1080", std::nullopt});
  EXPECT_EQ(error_text([&] { download_bytes(sink, "opencode", socks, server.url("/asset")); }),
            "下载失败: 代理地址无效:scheme 必须是 http 或 https(Claude Code 不支持 SOCKS),收到 socks5");
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(Download, ClientSettings) {
  auto c = download_http_client(std::nullopt);
  EXPECT_EQ(c.user_agent, "TarnWheel");
  EXPECT_EQ(c.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.total_timeout, std::chrono::seconds(1200));
  EXPECT_FALSE(c.proxy);
  EXPECT_FALSE(download_http_client(ProxyEnv{std::nullopt, "a"}).proxy);
  http::Request r = download_request(c, "https://example.invalid/x");
  EXPECT_EQ(r.method, "GET");
  EXPECT_TRUE(r.follow_redirects);
  EXPECT_FALSE(r.body);
}

TEST(ProgressPayload, AbsentFieldsAreLeftOut) {
  DepInstallProgress p = install_progress("running", "npm notice");
  EXPECT_EQ(to_json(p).dump(), R"({"phase":"running","line":"npm notice"})");
  p.phase = "failed";
  p.line.reset();
  p.error = "x";
  p.percent = 7;
  EXPECT_EQ(to_json(p).dump(), R"({"phase":"failed","percent":7,"error":"x"})");
}

TEST(PlaceExecutable, ReplacesARunningCopy) {
  testkit::TempDir dir("tw-deps-place");
  fs::path bin = dir / "bin";
  const fs::path started = dir / "started";
  fs::path first = place_executable(bin, "tool", "#!/bin/sh\ntouch '" + started.string() + "'\nsleep 30\n");
  EXPECT_EQ(first, bin / "tool");
  EXPECT_EQ(testkit::mode_of(first) & 0777, 0755u);

  boost::asio::io_context io;
  platform::SpawnOptions o;
  o.program = first.string();
  o.out = platform::Stdio::kNull;
  o.err = platform::Stdio::kNull;
  auto running = platform::ChildProcess::spawn(o, io.get_executor());
  // Replaced only once the first copy runs: a rename before the child's exec would start
  // the new copy instead.
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(started); }));
  fs::path second = place_executable(bin, "tool", "#!/bin/sh\necho new\n");
  EXPECT_EQ(second, bin / "tool");
  EXPECT_EQ(testkit::read_file(second), "#!/bin/sh\necho new\n");
  EXPECT_EQ(testkit::mode_of(second) & 0777, 0755u);
  EXPECT_FALSE(fs::exists(bin / "tool.new"));
  EXPECT_TRUE(testkit::process_alive(running.pid()));
  running.kill_tree();

  // A folder that cannot be made.
  testkit::write_file(dir / "file", "x");
  std::string text = error_text([&] { place_executable(dir / "file" / "sub", "tool", "x"); });
  EXPECT_TRUE(text.starts_with("创建 " + (dir / "file" / "sub").string() + " 失败: ")) << text;
}

TEST(LocalBinDir, UnderHome) {
  testkit::ScopedEnv home("HOME", "/tmp/somebody");
  EXPECT_EQ(local_bin_dir(), fs::path("/tmp/somebody/.local/bin"));
}

// Archives built by Python's own zipfile and tarfile, the names chosen per test.
std::string build_archive(const fs::path& dir, const std::string& script) {
  fs::path out = dir / "archive.bin";
  fs::path py = dir / "make.py";
  testkit::write_file(py, "import io, sys, tarfile, zipfile\nout = sys.argv[1]\n" + script);
  std::string cmd = "python3 '" + py.string() + "' '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return testkit::read_file(out);
}

TEST(Archives, ZipAndTarGzMembers) {
  testkit::TempDir dir("tw-deps-arch");
  std::string zip = build_archive(dir.path(), R"(
z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)
z.writestr('bin/', '')
z.writestr('docs/', '')
z.writestr('bin/codex', 'CODEX')
z.writestr('../evil', 'EVIL')
z.writestr('codex', 'TOP')
z.close()
)");
  EXPECT_EQ(zip_read_member(zip, "bin/codex"), "CODEX");
  EXPECT_EQ(zip_read_member(zip, "codex"), "TOP");
  EXPECT_EQ(zip_first_file(zip), "CODEX");
  EXPECT_EQ(error_text([&] { zip_read_member(zip, "missing"); }), "zip 内缺 missing: specified file not found in archive");
  EXPECT_TRUE(error_text([&] { zip_read_member(zip, "../evil"); }).starts_with("zip 内缺 ../evil"));

  std::string only_dirs = build_archive(dir.path(), R"(
z = zipfile.ZipFile(out, 'w')
z.writestr('a/', '')
z.writestr('../x', 'climbing')
z.close()
)");
  EXPECT_EQ(error_text([&] { zip_first_file(only_dirs); }), "zip 内无常规文件");

  std::string tgz = build_archive(dir.path(), R"(
t = tarfile.open(out, 'w:gz')
def add(name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    t.addfile(info, io.BytesIO(data))
add('../claude', b'EVIL')
add('claude-linux-x64/claude', b'CLAUDE')
add('claude-linux-x64/claude.txt', b'TXT')
t.close()
)");
  EXPECT_EQ(tar_gz_read_member(tgz, "claude"), "CLAUDE");
  EXPECT_EQ(error_text([&] { tar_gz_read_member(tgz, "opencode"); }), "tar.gz 内缺 opencode");

  // A member bigger than the cap is refused instead of read.
  EXPECT_TRUE(error_text([&] { tar_gz_read_member(tgz, "claude", 3); }).starts_with("读取 claude 失败: "));
  EXPECT_TRUE(error_text([&] { zip_read_member(zip, "bin/codex", 2); }).starts_with("读取 bin/codex 失败: "));
}

TEST(Archives, CorruptInputGivesTexts) {
  const std::string garbage = "this is not an archive at all, just text";
  EXPECT_TRUE(error_text([&] { zip_read_member(garbage, "x"); }).starts_with("打开 zip 失败: "));
  EXPECT_TRUE(error_text([&] { zip_first_file(garbage); }).starts_with("打开 zip 失败: "));
  EXPECT_TRUE(error_text([&] { tar_gz_read_member(garbage, "x"); }).starts_with("读取 tar 失败: "));
  EXPECT_TRUE(error_text([&] { zip_first_file(""); }).starts_with("打开 zip 失败: "));

  testkit::TempDir dir("tw-deps-arch");
  std::string tgz = build_archive(dir.path(), R"(
t = tarfile.open(out, 'w:gz')
data = bytes(range(256)) * 4000
info = tarfile.TarInfo('pkg/tool')
info.size = len(data)
t.addfile(info, io.BytesIO(data))
t.close()
)");
  std::string cut = tgz.substr(0, tgz.size() / 2);
  std::string text = error_text([&] { tar_gz_read_member(cut, "tool"); });
  EXPECT_TRUE(text.starts_with("读取 tool 失败: ") || text.starts_with("tar entry 失败: ")) << text;
}

struct LoggedChild : ::testing::Test {
  platform::SpawnOptions script(const std::string& body) {
    fs::path p = dir / "run.sh";
    testkit::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    platform::SpawnOptions o;
    o.program = p.string();
    return o;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : install_events(sink, "pi")) {
      EXPECT_EQ(e["phase"], "running");
      out.push_back(e["line"]);
    }
    return out;
  }
  testkit::TempDir dir{"tw-deps-child"};
  testkit::RecordingSink sink;
};

TEST_F(LoggedChild, LinesBecomeRunningEventsToTheEnd) {
  run_logged_child(sink, "pi", script("printf 'one\\r\\n\\nbad \\377 line\\nafter\\nlast'; echo warn >&2"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"one", "", "bad \xEF\xBF\xBD line", "after", "last"}));
}

TEST_F(LoggedChild, OutcomeKeepsTheLastLines) {
  ChildOutcome ok = run_child_outcome(sink, "pi", script("i=0; while [ $i -lt 30 ]; do echo out $i; i=$((i+1)); done; "
                                                          "echo; echo note >&2"));
  EXPECT_FALSE(ok.error);
  // Twenty lines kept, the blank one among them, which the tail leaves out.
  EXPECT_TRUE(ok.tail.starts_with("out 11\nout 12\n")) << ok.tail;
  EXPECT_TRUE(ok.tail.ends_with("out 29\nnote")) << ok.tail;
  // Standard error that is the failure text is not repeated in the tail.
  ChildOutcome bad = run_child_outcome(sink, "pi", script("echo step; echo 'curl: (22) 404' >&2; exit 22"));
  EXPECT_EQ(bad.error, "curl: (22) 404\n");
  EXPECT_EQ(bad.tail, "step");
}

TEST_F(LoggedChild, Failures) {
  EXPECT_EQ(error_text([&] { run_logged_child(sink, "pi", script("exit 1")); }), "退出码 1");
  EXPECT_EQ(error_text([&] { run_logged_child(sink, "pi", script("echo '  boom  ' >&2; exit 3")); }), "  boom  \n");
  std::string text = error_text([&] {
    platform::SpawnOptions o;
    o.program = (dir / "missing").string();
    run_logged_child(sink, "pi", o);
  });
  EXPECT_TRUE(text.starts_with("启动失败: ")) << text;
  // Much standard error while standard output is read does not stall either pipe.
  run_logged_child(sink, "pi", script("i=0; while [ $i -lt 2000 ]; do echo \"err line $i padding padding\" >&2; "
                                      "echo out $i; i=$((i+1)); done"));
  EXPECT_EQ(lines().size(), 2000u);
}

}  // namespace
}  // namespace tw::deps
