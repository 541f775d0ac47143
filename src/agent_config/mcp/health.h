// The MCP health probe: one `initialize` request to a listed server, started as a child
// (stdio) or posted to its URL (HTTP), and how long the whole exchange took. Private to
// the room; the command lives in commands.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agent_config/mcp/mcp.h"

namespace tw::platform {
class OrphanGuard;
}

namespace tw::mcp {

// {status, latencyMs, error}: ok (latency, no error), error or unsupported (a reason).
struct McpHealth {
  std::string status;
  std::optional<uint64_t> latency_ms;
  std::optional<std::string> error;

  static McpHealth ok(uint64_t latency_ms) { return {"ok", latency_ms, std::nullopt}; }
  static McpHealth failed(std::string why) { return {"error", std::nullopt, std::move(why)}; }
  static McpHealth unsupported(std::string why) { return {"unsupported", std::nullopt, std::move(why)}; }
  nlohmann::ordered_json to_json() const;
};

struct ProbeOptions {
  std::shared_ptr<platform::OrphanGuard> guard;
  std::chrono::milliseconds write_limit = std::chrono::seconds(3);
  std::chrono::milliseconds read_limit = std::chrono::seconds(8);
};

// {"id":1,"jsonrpc":"2.0","method":"initialize","params":{capabilities, clientInfo
// {name "tarnwheel", version: this build's}, protocolVersion "2024-11-05"}}.
nlohmann::json build_mcp_initialize_request();

// The body length of the first line starting exactly "Content-Length:", or the message:
// "Content-Length 无效：{line}", "MCP 响应缺少 Content-Length".
std::variant<uint64_t, std::string> parse_content_length(const std::vector<std::string>& lines);

// Judges the first JSON-RPC message of a stdio server: nothing when it carries a result,
// else "MCP 响应解析失败：{}", "MCP initialize 返回错误：{error}" or
// "MCP initialize 响应缺少 result".
std::optional<std::string> check_initialize_reply(std::string_view body);

// Largest message read from a server, header-framed or one JSON line.
inline constexpr uint64_t kMaxMcpMessage = uint64_t{8} << 20;

// Reads the server's first message from its standard output, in either framing: a first
// line that starts with "{" or "[" is one JSON line; anything else is a header block
// ("Content-Length: N", a blank line, N bytes). Nothing on success, else the message
// ("MCP 进程提前退出", "MCP 响应 header 过长", "MCP 响应过大", "读取 MCP 响应失败：{}",
// those of parse_content_length and check_initialize_reply).
boost::asio::awaitable<std::optional<std::string>> read_mcp_stdio_response(
    boost::asio::posix::stream_descriptor& out);

// Probes one listed server: switched off gives error "MCP 已禁用"; a text "command" is
// started (its text "args", "env" applied, "cwd" or this process's folder) and sent the
// request as one JSON line; else a text "url" is posted the request; else unsupported.
// The child's whole process tree is ended and reaped before the answer.
boost::asio::awaitable<McpHealth> probe_mcp_server(const McpServerEntry& entry, const ProbeOptions& options);

}  // namespace tw::mcp
