// The health probe of one MCP server. Stdio servers of the current SDKs read one JSON
// message per line and never answer a header-framed request, so the request goes out as a
// JSON line while the answer is read in either framing. HTTP servers answer 406 unless the
// request accepts both JSON and an event stream; the body is read only up to the first
// JSON-RPC message, since a streamable server may keep its event stream open.
#include "agent_config/mcp/health.h"

#include <array>
#include <chrono>
#include <map>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/http/http.h"
#include "base/json/limited.h"
#include "platform/process.h"

#ifndef TW_VERSION
#define TW_VERSION "0.0.0"
#endif

namespace tw::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

nlohmann::ordered_json McpHealth::to_json() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["latencyMs"] = latency_ms ? nlohmann::ordered_json(*latency_ms) : nlohmann::ordered_json();
  j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json();
  return j;
}

Json build_mcp_initialize_request() {
  return Json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", "2024-11-05"},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "tarnwheel"}, {"version", TW_VERSION}}}}}};
}

std::variant<uint64_t, std::string> parse_content_length(const std::vector<std::string>& lines) {
  static constexpr std::string_view kField = "Content-Length:";
  for (const auto& line : lines) {
    if (line.compare(0, kField.size(), kField) != 0) continue;
    std::string_view v = std::string_view(line).substr(kField.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    std::string_view digits = !v.empty() && v.front() == '+' ? v.substr(1) : v;
    bool ok = !digits.empty() && digits.size() <= 20;
    uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    if (!ok) return "Content-Length 无效：" + line;
    return n;
  }
  return std::string("MCP 响应缺少 Content-Length");
}

std::optional<std::string> check_initialize_reply(std::string_view body) {
  Json reply;
  try {
    reply = tw::json::parse_limited(body);
  } catch (const Json::exception& e) {
    return std::string("MCP 响应解析失败：") + e.what();
  }
  if (reply.is_object() && reply.contains("error")) return "MCP initialize 返回错误：" + reply["error"].dump();
  if (reply.is_object() && reply.contains("result")) return std::nullopt;
  return std::string("MCP initialize 响应缺少 result");
}

namespace {

// Bytes of a pipe through a small buffer: the probe owns the pipe, so reading ahead of the
// first message loses nothing.
class PipeBytes {
 public:
  explicit PipeBytes(asio::posix::stream_descriptor& pipe) : pipe_(pipe) {}

  // The next byte, or -1 at the end of the stream. Read errors throw std::system_error.
  asio::awaitable<int> next() {
    if (pos_ == len_) {
      boost::system::error_code ec;
      len_ = co_await pipe_.async_read_some(asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, ec));
      pos_ = 0;
      if (ec == asio::error::eof) co_return -1;
      if (ec) throw std::system_error(ec);
      if (len_ == 0) co_return -1;
    }
    co_return static_cast<unsigned char>(buf_[pos_++]);
  }

 private:
  asio::posix::stream_descriptor& pipe_;
  std::array<char, 64 * 1024> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

std::string latin1(int byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

asio::awaitable<std::optional<std::string>> read_response(asio::posix::stream_descriptor& out) {
  PipeBytes in(out);
  int first = co_await in.next();
  if (first < 0) co_return std::string("MCP 进程提前退出");

  if (first == '{' || first == '[') {
    // One JSON line: the whole message up to its line feed (or the end of the stream).
    std::string line(1, static_cast<char>(first));
    for (;;) {
      int b = co_await in.next();
      if (b < 0) {
        if (Json::accept(line)) break;
        co_return std::string("MCP 进程提前退出");
      }
      if (b == '\n') break;
      if (line.size() >= kMaxMcpMessage) co_return std::string("MCP 响应过大");
      line.push_back(static_cast<char>(b));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return check_initialize_reply(line);
  }

  // A header block, ended by an empty line.
  std::vector<std::string> lines;
  std::string current;
  size_t header_bytes = 0;
  for (int b = first;; b = co_await in.next()) {
    if (b < 0) co_return std::string("MCP 进程提前退出");
    if (b != '\r' && ++header_bytes > 1024) co_return std::string("MCP 响应 header 过长");
    if (b == '\n') {
      if (!current.empty() && current.back() == '\r') current.pop_back();
      if (current.empty()) break;
      lines.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += latin1(b);
  }
  auto length = parse_content_length(lines);
  if (auto* why = std::get_if<std::string>(&length)) co_return *why;
  const uint64_t n = std::get<uint64_t>(length);
  if (n > kMaxMcpMessage) co_return std::string("MCP 响应过大");
  std::string body(static_cast<size_t>(n), '\0');
  for (auto& c : body) {
    int b = co_await in.next();
    if (b < 0) co_return std::string("读取 MCP 响应失败：响应在正文结束前中断");
    c = static_cast<char>(b);
  }
  co_return check_initialize_reply(body);
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

const std::string* text_of(const Json& config, const char* key) {
  const Json* v = json_member(&config, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

asio::awaitable<McpHealth> probe_stdio(const Json& config, const std::string& command, const ProbeOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  platform::SpawnOptions spawn;
  spawn.program = command;
  if (const Json* args = json_member(&config, "args"); args && args->is_array()) {
    for (const auto& a : *args) {
      if (a.is_string()) spawn.args.push_back(a.get<std::string>());
    }
  }
  if (const Json* env = json_member(&config, "env"); env && env->is_object()) {
    for (const auto& [k, v] : env->items()) {
      if (v.is_string()) spawn.env.set(k, v.get<std::string>());
    }
  }
  if (const std::string* cwd = text_of(config, "cwd")) spawn.cwd = *cwd;
  spawn.in = platform::Stdio::kPipe;
  spawn.out = platform::Stdio::kPipe;
  spawn.err = platform::Stdio::kNull;
  spawn.guard = options.guard;
  auto ex = co_await asio::this_coro::executor;
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::spawn(spawn, ex));
  } catch (const AppError& e) {
    co_return McpHealth::failed("无法启动 MCP 进程：" + e.text());
  }
  if (!child->stdin_pipe) {
    child->kill_tree();
    co_return McpHealth::failed("无法打开 MCP stdin");
  }
  if (!child->stdout_pipe) {
    child->kill_tree();
    co_return McpHealth::failed("无法打开 MCP stdout");
  }
  asio::posix::stream_descriptor in = std::move(*child->stdin_pipe);
  asio::posix::stream_descriptor out = std::move(*child->stdout_pipe);
  child->stdin_pipe.reset();
  child->stdout_pipe.reset();

  const std::string line = build_mcp_initialize_request().dump() + "\n";
  asio::steady_timer timer(ex);
  timer.expires_after(options.write_limit);
  auto write = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    // A server that already ended shows up in the read; its write error says less.
    co_await asio::async_write(in, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  };
  auto wrote = co_await (write() || timer.async_wait(asio::use_awaitable));
  if (wrote.index() == 1) {
    child->kill_tree();
    co_return McpHealth::failed("写入 MCP initialize 超时");
  }

  timer.expires_after(options.read_limit);
  auto read = [&]() -> asio::awaitable<std::optional<std::string>> {
    try {
      co_return co_await read_response(out);
    } catch (const std::system_error& e) {
      co_return "读取 MCP 响应失败：" + e.code().message();
    }
  };
  auto got = co_await (read() || timer.async_wait(asio::use_awaitable));
  // The whole group: a launcher such as npx leaves the server itself as a grandchild.
  child->kill_tree();
  if (got.index() == 1) co_return McpHealth::failed("MCP initialize 超时");
  if (const auto& why = std::get<0>(got)) co_return McpHealth::failed(*why);
  co_return McpHealth::ok(elapsed_ms(start));
}

// The standard reason phrase when the server sent none.
std::string status_line(long status, const std::string& text) {
  if (text.find(' ') != std::string::npos) return text;
  static const std::map<long, const char*> kReasons = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"}, {415, "Unsupported Media Type"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  auto it = kReasons.find(status);
  return std::to_string(status) + (it != kReasons.end() ? std::string(" ") + it->second : std::string());
}

// The first JSON-RPC message of a body arriving in chunks: the body itself when it is one
// JSON value, else the data of the first complete server-sent event.
class FirstMessage {
 public:
  // True once a message is complete.
  bool feed(std::string_view chunk) {
    body_.append(chunk);
    if (done_) return true;
    size_t i = body_.find_first_not_of(" \t\r\n");
    if (i != std::string::npos && (body_[i] == '{' || body_[i] == '[')) {
      if (Json::accept(body_)) {
        message_ = body_;
        done_ = true;
      }
      return done_;
    }
    // Event stream: walk the complete lines not yet seen.
    size_t nl;
    while (!done_ && (nl = body_.find('\n', scanned_)) != std::string::npos) {
      std::string_view line(body_.data() + scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        if (!data_.empty()) {
          message_ = data_;
          done_ = true;
        }
      } else if (line.rfind("data:", 0) == 0) {
        line.remove_prefix(5);
        if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (!data_.empty()) data_ += '\n';
        data_.append(line);
        // Some servers leave the blank line that ends the event for later.
        if (Json::accept(data_)) {
          message_ = data_;
          done_ = true;
        }
      }
    }
    return done_;
  }
  const std::optional<std::string>& message() const { return message_; }

 private:
  std::string body_;
  std::string data_;
  size_t scanned_ = 0;
  bool done_ = false;
  std::optional<std::string> message_;
};

asio::awaitable<McpHealth> probe_http(const Json& config, const std::string& url, const ProbeOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (const Json* headers = json_member(&config, "headers"); headers && headers->is_object()) {
    for (const auto& [k, v] : headers->items()) {
      if (v.is_string()) req.headers.emplace_back(k, v.get<std::string>());
    }
  }
  req.body = build_mcp_initialize_request().dump();
  req.connect_timeout = options.read_limit;
  req.total_timeout = options.read_limit;
  long status = 0;
  std::string status_text;
  req.on_head = [&](long s, const std::string& text) {
    status = s;
    status_text = text;
  };
  FirstMessage first;
  http::Client client(co_await asio::this_coro::executor);
  try {
    http::Response resp = co_await client.stream(std::move(req), [&](std::string_view chunk) {
      if (status < 200 || status > 299) return false;
      return !first.feed(chunk);
    });
    if (status == 0) status = resp.status, status_text = resp.status_text;
  } catch (const http::TransportError& e) {
    if (e.timed_out()) co_return McpHealth::failed("HTTP 请求超时");
    co_return McpHealth::failed(std::string("请求失败：") + e.what());
  }
  if (status < 200 || status > 299) co_return McpHealth::failed("HTTP " + status_line(status, status_text));
  if (!first.message()) co_return McpHealth::failed("HTTP 响应中没有 MCP initialize result");
  Json reply = tw::json::parse_limited(*first.message(), false);
  if (reply.is_object() && reply.contains("error")) co_return McpHealth::failed("MCP initialize 返回错误：" + reply["error"].dump());
  if (!reply.is_object() || !reply.contains("result")) co_return McpHealth::failed("HTTP 响应中没有 MCP initialize result");
  co_return McpHealth::ok(elapsed_ms(start));
}

}  // namespace

asio::awaitable<std::optional<std::string>> read_mcp_stdio_response(asio::posix::stream_descriptor& out) {
  try {
    co_return co_await read_response(out);
  } catch (const std::system_error& e) {
    co_return "读取 MCP 响应失败：" + e.code().message();
  }
}

asio::awaitable<McpHealth> probe_mcp_server(const McpServerEntry& entry, const ProbeOptions& options) {
  if (!entry.enabled) co_return McpHealth::failed("MCP 已禁用");
  if (const std::string* command = text_of(*entry.config, "command")) {
    co_return co_await probe_stdio(*entry.config, *command, options);
  }
  if (const std::string* url = text_of(*entry.config, "url"))
    co_return co_await probe_http(*entry.config, *url, options);
  co_return McpHealth::unsupported("未知传输：MCP 配置需要 command 或 url");
}

}  // namespace tw::mcp
