#include "agent_config/mcp/mcp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/mcp/health.h"
#include "base/core/core.h"

namespace tw::mcp {
namespace {

TEST(ValidateMcpServerConfig, FirstFailureInOrder) {
  struct Case {
    const char* name;
    std::string server;
    Json def;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"blank name wins over a bad definition", " \u3000\t", Json(3), "MCP 名称不能为空"},
      {"not an object", "a", Json::array(), "配置必须是 JSON 对象"},
      {"no type", "a", {{"command", "npx"}}, "缺少 type 字段"},
      {"type not text", "a", {{"type", 1}}, "缺少 type 字段"},
      {"upper-case type", "a", {{"type", "HTTP"}, {"url", "u"}}, "不支持的类型：HTTP"},
      {"stdio without command", "a", {{"type", "stdio"}}, "stdio 类型必须填写命令"},
      {"stdio blank command", "a", {{"type", "stdio"}, {"command", " \n"}}, "stdio 类型必须填写命令"},
      {"stdio command not text", "a", {{"type", "stdio"}, {"command", 5}}, "stdio 类型必须填写命令"},
      {"stdio env null", "a", {{"type", "stdio"}, {"command", "x"}, {"env", nullptr}}, "env 必须是 JSON 对象"},
      {"stdio headers ignored", "a", {{"type", "stdio"}, {"command", "x"}, {"headers", 1}}, ""},
      {"stdio valid, args not examined", "a", {{"type", "stdio"}, {"command", "npx"}, {"args", 7}}, ""},
      {"sse blank url", "a", {{"type", "sse"}, {"url", "  "}}, "sse 类型必须填写 URL"},
      {"http no url", "a", {{"type", "http"}}, "http 类型必须填写 URL"},
      {"http headers null", "a", {{"type", "http"}, {"url", "u"}, {"headers", nullptr}}, "headers 必须是 JSON 对象"},
      {"http env ignored", "a", {{"type", "http"}, {"url", "u"}, {"env", 1}}, ""},
      {"http valid with extra members", "a", {{"type", "http"}, {"url", "u"}, {"x", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(validate_mcp_server_config(c.server, c.def));
      continue;
    }
    try {
      validate_mcp_server_config(c.server, c.def);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::kInvalid);
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(McpServerSummary, ByType) {
  struct Case {
    const char* name;
    Json def;
    std::string summary;
  };
  const Case cases[] = {
      {"stdio with args, numbers skipped", {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", 1, "pkg"}}},
       "npx -y pkg"},
      {"stdio args not an array", {{"type", "stdio"}, {"command", "npx"}, {"args", "pkg"}}, "npx"},
      {"stdio empty first arg keeps its blank", {{"type", "stdio"}, {"command", "c"}, {"args", {"", "x"}}}, "c  x"},
      {"http", {{"type", "http"}, {"url", "http://h/mcp"}}, "http://h/mcp"},
      {"sse without url", {{"type", "sse"}}, ""},
      {"no type", {{"command", "npx"}}, ""},
      {"other type", {{"type", "ws"}, {"url", "u"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcp_server_summary(c.def), c.summary);
  }
}

}  // namespace
}  // namespace tw::mcp

namespace tw::mcp {
namespace {

namespace asio = boost::asio;

TEST(McpEntry, RecordAndProjectKey) {
  McpServerEntry e = mcp_entry_from_json(McpScope::kWorkspace, "a", {{"type", 1}, {"command", "x"}}, false);
  EXPECT_EQ(e.id, "workspace|a");
  EXPECT_EQ(e.transport, "") << "a type that is not text gives no transport";
  EXPECT_EQ(e.to_json().dump(),
            R"({"id":"workspace|a","name":"a","scope":"workspace","transport":"","summary":"","enabled":false,"config":{"command":"x","type":1}})");
  EXPECT_EQ(mcp_entry_from_json(McpScope::kUser, " a ", {{"type", "http"}, {"url", "u"}}, true).id, "user| a ");

  EXPECT_EQ(mcp_scope_from_name("workspace"), McpScope::kWorkspace);
  EXPECT_THROW(mcp_scope_from_name("Workspace"), AppError);
}

TEST(McpHealth, ReplyShapes) {
  EXPECT_EQ(McpHealth::ok(12).to_json().dump(), R"({"status":"ok","latencyMs":12,"error":null})");
  EXPECT_EQ(McpHealth::unsupported("x").to_json().dump(), R"({"status":"unsupported","latencyMs":null,"error":"x"})");
  Json req = build_mcp_initialize_request();
  EXPECT_EQ(req.dump().rfind(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tarnwheel","version":")", 0), 0u)
      << req.dump();
  EXPECT_EQ(req["params"]["protocolVersion"], "2024-11-05");
}

TEST(McpHealth, ContentLengthAndReplies) {
  using Lines = std::vector<std::string>;
  struct Case {
    Lines lines;
    std::variant<uint64_t, std::string> want;
  };
  const Case cases[] = {
      {{"Content-Length: 36"}, uint64_t{36}},
      {{"X-A: 1", "Content-Length:+12  "}, uint64_t{12}},
      {{"Content-Length: 5", "Content-Length: x"}, uint64_t{5}},
      {{"Content-Length: 12abc"}, std::string("Content-Length 无效：Content-Length: 12abc")},
      {{"Content-Length: 99999999999999999999"}, std::string("Content-Length 无效：Content-Length: 99999999999999999999")},
      {{"content-length: 36"}, std::string("MCP 响应缺少 Content-Length")},
      {{" Content-Length: 36"}, std::string("MCP 响应缺少 Content-Length")},
      {{}, std::string("MCP 响应缺少 Content-Length")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.lines), c.want) << (c.lines.empty() ? "" : c.lines[0]);

  EXPECT_EQ(check_initialize_reply(R"({"jsonrpc":"2.0","id":1,"result":{}})"), std::nullopt);
  EXPECT_EQ(check_initialize_reply(R"({"error":null})"), "MCP initialize 返回错误：null");
  EXPECT_EQ(check_initialize_reply("[1]"), "MCP initialize 响应缺少 result");
  EXPECT_EQ(check_initialize_reply("{").value().rfind("MCP 响应解析失败：", 0), 0u);
}

// The reader over a real pipe, fed what a server would write, then the end of the stream.
std::optional<std::string> read_from(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  asio::io_context io;
  asio::posix::stream_descriptor out(io, fds[0]);
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  std::optional<std::string> got = "not run";
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await read_mcp_stdio_response(out); }, asio::detached);
  io.run();
  writer.join();
  return got;
}

TEST(McpHealth, StdioReaderBothFramings) {
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  ASSERT_EQ(reply.size(), 36u);
  std::string big_body = R"({"result":")" + std::string(kMaxMcpMessage - 13, 'x') + R"("})";
  ASSERT_EQ(big_body.size(), kMaxMcpMessage);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
    bool prefix = false;  // `want` begins the message; the parser's own words follow
  };
  const Case cases[] = {
      {"header framing", "Content-Length: 36\r\n\r\n" + reply, std::nullopt},
      {"header framing, bare line feeds", "Content-Length: 36\n\n" + reply + "trailing", std::nullopt},
      {"lower-case field name", "content-length: 36\r\n\r\n" + reply, "MCP 响应缺少 Content-Length"},
      {"JSON line", reply + "\n", std::nullopt},
      {"JSON line without its line feed", reply, std::nullopt},
      {"JSON line with an error", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})" "\r\n", R"(MCP initialize 返回错误：{"code":-1})"},
      {"a notification first counts as the reply", R"({"jsonrpc":"2.0","method":"x"})" "\n" + reply + "\n",
       "MCP initialize 响应缺少 result"},
      {"exits at once", "", "MCP 进程提前退出"},
      {"exits inside the header", "Content-Length: 36\r\n", "MCP 进程提前退出"},
      {"long header", std::string(2000, 'h'), "MCP 响应 header 过长"},
      {"announces too much", "Content-Length: 8388609\r\n\r\n", "MCP 响应过大"},
      {"exactly 8 MiB", "Content-Length: 8388608\r\n\r\n" + big_body, std::nullopt},
      {"8 MiB JSON line", big_body + "\n", std::nullopt},
      {"JSON line past 8 MiB", big_body + "   \n", "MCP 响应过大"},
      {"body cut short", "Content-Length: 36\r\n\r\n{}", "读取 MCP 响应失败：响应在正文结束前中断"},
      {"empty body", "Content-Length: 0\r\n\r\n", std::string("MCP 响应解析失败："), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_from(c.bytes);
    if (c.prefix) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->rfind(*c.want, 0), 0u) << *got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace tw::mcp

extern const char* tw_test_source_dir();

namespace tw::mcp {
namespace {

std::filesystem::path fakes() { return std::filesystem::path(tw_test_source_dir()) / "tests" / "fakes" / "mcp"; }

McpHealth probe(const Json& config, bool enabled = true, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
  asio::io_context io;
  McpHealth out;
  ProbeOptions options;
  options.read_limit = limit;
  McpServerEntry entry = mcp_entry_from_json(McpScope::kUser, "s", config, enabled);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await probe_mcp_server(entry, options); }, asio::detached);
  io.run();
  return out;
}

Json stdio(const std::string& mode, Json extra = Json::object()) {
  Json c = {{"command", "python3"}, {"args", {(fakes() / "stdio_server.py").string(), mode}}};
  c.update(extra);
  return c;
}

TEST(McpHealthProbe, StdioServers) {
  const std::string pidfile = (std::filesystem::temp_directory_path() / ("tw-mcp-grandchild-" + std::to_string(::getpid()))).string();
  struct Case {
    const char* name;
    Json config;
    std::string status;
    std::string error;  // the start of the message; empty for ok
    std::chrono::milliseconds limit = std::chrono::seconds(8);
  };
  const Case cases[] = {
      {"a JSON-line server", stdio("json"), "ok", ""},
      {"a header-framed answer", stdio("header"), "ok", ""},
      {"an error object", stdio("error"), "error", R"(MCP initialize 返回错误：{"code":-32600,"message":"no"})"},
      {"exits at once", stdio("exit"), "error", "MCP 进程提前退出"},
      {"long header", stdio("longheader"), "error", "MCP 响应 header 过长"},
      {"silence", stdio("silent"), "error", "MCP initialize 超时", std::chrono::milliseconds(600)},
      {"env applied", stdio("env", {{"env", {{"FAKE_TOKEN", "t"}, {"N", 1}}}}), "ok", ""},
      {"only text args", {{"command", "python3"}, {"args", {(fakes() / "stdio_server.py").string(), 3, "json"}}}, "ok", ""},
      {"an npx-like launcher", stdio("launcher", {{"args", {(fakes() / "stdio_server.py").string(), "launcher", pidfile}}}), "ok", ""},
      {"no such program", {{"command", "/nonexistent/mcp-server"}}, "error", "无法启动 MCP 进程："},
      {"bad working folder", stdio("json", {{"cwd", "/nonexistent/dir"}}), "error",
       "无法启动 MCP 进程：spawn python3: working folder /nonexistent/dir: No such file or directory"},
      {"neither command nor url", {{"command", 5}}, "unsupported", "未知传输：MCP 配置需要 command 或 url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpHealth h = probe(c.config, true, c.limit);
    EXPECT_EQ(h.status, c.status) << h.error.value_or("");
    if (c.status == "ok") {
      EXPECT_TRUE(h.latency_ms.has_value());
      EXPECT_FALSE(h.error.has_value());
    } else {
      EXPECT_FALSE(h.latency_ms.has_value());
      EXPECT_EQ(h.error.value_or("").rfind(c.error, 0), 0u) << h.error.value_or("");
    }
  }
  // The launcher's child, the server itself, went with it.
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  auto running = [](pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (running(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(running(grandchild))
      << "grandchild " << grandchild << " still runs";
  std::filesystem::remove(pidfile);
  EXPECT_EQ(probe(stdio("json"), false).error, "MCP 已禁用");
}

// The fake HTTP server as a child of the test: its port from its first line.
class HttpFake {
 public:
  HttpFake() {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string script = (fakes() / "http_server.py").string();
      ::execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~HttpFake() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(McpHealthProbe, HttpServers) {
  HttpFake fake;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    Json config;
    std::string status;
    std::string error;
    milliseconds limit = milliseconds(8000);
  };
  const Case cases[] = {
      {"JSON answer, both kinds accepted", {{"url", fake.url("/json")}}, "ok", ""},
      {"headers are sent", {{"url", fake.url("/json")}, {"headers", {{"X-Key", "wrong"}}}}, "error", "HTTP 401 Unauthorized"},
      {"a number command and a url", {{"command", 5}, {"url", fake.url("/json")}}, "ok", ""},
      {"event stream left open after the result", {{"url", fake.url("/sse")}}, "ok", ""},
      {"error object", {{"url", fake.url("/error")}}, "error", R"(MCP initialize 返回错误：{"code":-1,"message":"nope"})"},
      {"500", {{"url", fake.url("/500")}}, "error", "HTTP 500 Internal Server Error"},
      {"slow headers", {{"url", fake.url("/slow")}}, "error", "HTTP 请求超时", milliseconds(800)},
      {"endless event stream", {{"url", fake.url("/endless")}}, "error", "HTTP 请求超时", milliseconds(800)},
      {"nothing listens", {{"url", "http://127.0.0.1:1/mcp"}}, "error", "请求失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    McpHealth h = probe(c.config, true, c.limit);
    EXPECT_EQ(h.status, c.status) << h.error.value_or("");
    EXPECT_EQ(h.error.value_or("").rfind(c.error, 0), 0u) << h.error.value_or("");
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + milliseconds(2000)) << "bounded by the limit";
  }
}

}  // namespace
}  // namespace tw::mcp

namespace tw::mcp {
namespace {

// The reference server of the MCP project, pinned in tests/peers/mcp, over both of its
// transports the probe speaks.
TEST(McpHealthProbe, ServerEverything) {
  const std::filesystem::path bin =
      std::filesystem::path(tw_test_source_dir()) / "tests/peers/mcp/node_modules/.bin/mcp-server-everything";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "tests/peers/mcp/node_modules is missing (run scripts/setup)";

  McpHealth stdio_health = probe({{"command", bin.string()}, {"args", {"stdio"}}});
  EXPECT_EQ(stdio_health.status, "ok") << stdio_health.error.value_or("");
  EXPECT_TRUE(stdio_health.latency_ms.has_value());

  // A free loopback port for the HTTP transport.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(s);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("PORT", std::to_string(port).c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(bin.c_str(), bin.c_str(), "streamableHttp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto listening = [&] {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = addr;
    bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(c);
    return ok;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!listening() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  McpHealth http_health = probe({{"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}});
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(http_health.status, "ok") << http_health.error.value_or("");
  EXPECT_TRUE(http_health.latency_ms.has_value());
}

}  // namespace
}  // namespace tw::mcp
