// The one `dsh web` server of the application: loopback calls, the start with its health
// check, the server's output, and its end.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "dispatch/app.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/dsh/dsh.h"
#include "drivers/dsh/json_access.h"
#include "platform/proc_tree.h"
#include "platform/sockets.h"

namespace tw::dsh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- Loopback calls -----------------------------------------------------------------------

asio::awaitable<std::string> loopback_post(uint16_t port, std::string target, std::string body,
                                           std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(timeout);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  if (auto ec = co_await platform::connect_one_cloexec(stream, endpoint); ec) throw LoopbackPostError(false, ec.message());
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(stream, request, kTuple); ec) throw LoopbackPostError(false, ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{64} << 20);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec) {
    throw LoopbackPostError(false, ec.message());
  }
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec) {
    throw LoopbackPostError(true, ec.message());
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return parser.release().body();
}

asio::awaitable<DshReply> dsh_rpc(uint16_t port, std::string method, Json payload, std::chrono::milliseconds timeout) {
  const std::string prefix = "dsh RPC " + method;
  Json frame = client_request_frame(next_dsh_rpc_id(), method, std::move(payload));
  std::string body;
  try {
    body = co_await loopback_post(port, "/api/" + method, frame.dump(-1, ' ', false, Json::error_handler_t::replace),
                                  timeout);
  } catch (const LoopbackPostError& e) {
    std::string stage = e.read_failed ? std::string(" 读取响应失败: ") : std::string(" 请求失败: ");
    co_return DshReply::failure(prefix + stage + e.what());
  }
  Json parsed;
  try {
    parsed = tw::json::parse_limited<Json>(body);
  } catch (const std::exception& e) {
    co_return DshReply::failure(prefix + " 响应非 JSON: " + e.what());
  }
  // The HTTP status is not looked at: a 500 carrying a valid answer is that answer.
  co_return read_server_response(parsed);
}

asio::awaitable<DshPostResult> dsh_post_client_response(uint16_t port, std::string rpc_id, Json payload,
                                                        std::chrono::milliseconds timeout) {
  Json frame = client_response_frame(rpc_id, std::move(payload));
  std::string body;
  try {
    body = co_await loopback_post(port, "/api/respond", frame.dump(-1, ' ', false, Json::error_handler_t::replace),
                                  timeout);
  } catch (const LoopbackPostError& e) {
    std::string stage = e.read_failed ? std::string("dsh respond 读取失败: ") : std::string("dsh respond 失败: ");
    co_return DshPostResult{false, stage + e.what()};
  }
  Json parsed = tw::json::parse_limited<Json>(body, false);
  if (parsed.is_discarded()) {
    try {
      (void)tw::json::parse_limited<Json>(body);
    } catch (const std::exception& e) {
      co_return DshPostResult{false, std::string("dsh respond 响应非 JSON: ") + e.what()};
    }
  }
  co_return DshPostResult{detail::is_true(detail::field(parsed, "accepted")), std::nullopt};
}

// ---- Instance tables ----------------------------------------------------------------------

DshRoutes DshWebInstance::routes() const {
  DshRoutes r;
  r.sessions = sessions.copy();
  {
    std::shared_lock lock(sub_mu);
    r.subagent_parents = subagent_parents;
    r.subagent_tool_calls = subagent_tool_calls;
  }
  std::lock_guard lock(pending_call_mu);
  r.pending_subagent_call = pending_subagent_call;
  return r;
}

std::map<std::string, int64_t> DshWebInstance::sessions_with_subagents() const {
  auto out = sessions.copy();
  std::shared_lock lock(sub_mu);
  for (const auto& [session, task] : subagent_tasks) out[session] = task;
  return out;
}

bool DshWebInstance::child_alive() {
  std::lock_guard lock(child_mu);
  if (!child) return false;
  try {
    return !child->try_wait().has_value();
  } catch (...) {
    return true;
  }
}

std::shared_ptr<std::atomic<bool>> DshWebInstance::turn_flag(bool running, int64_t task_id) {
  std::lock_guard lock(flags_mu);
  auto& map = running ? turn_running : turn_failed;
  auto& flag = map[task_id];
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

bool DshWebInstance::turn_is_running(int64_t task_id) {
  std::lock_guard lock(flags_mu);
  auto it = turn_running.find(task_id);
  return it != turn_running.end() && it->second->load();
}

void DshWebInstance::set_turn_ordinal(int64_t task_id, std::optional<uint32_t> ordinal) {
  std::lock_guard lock(flags_mu);
  turn_ordinal[task_id] = ordinal;
}

std::optional<uint32_t> DshWebInstance::turn_ordinal_of(int64_t task_id) {
  std::lock_guard lock(flags_mu);
  auto it = turn_ordinal.find(task_id);
  return it == turn_ordinal.end() ? std::nullopt : it->second;
}

std::optional<DshPendingInteraction> DshWebInstance::take_pending(const std::string& rpc_id) {
  std::lock_guard lock(pending_mu);
  auto it = pending.find(rpc_id);
  if (it == pending.end()) return std::nullopt;
  auto record = std::move(it->second);
  pending.erase(it);
  return record;
}

std::vector<std::pair<std::string, DshPendingInteraction>> DshWebInstance::take_pending_of(int64_t task_id) {
  auto owners = sessions_with_subagents();
  std::vector<std::pair<std::string, DshPendingInteraction>> out;
  std::lock_guard lock(pending_mu);
  for (auto it = pending.begin(); it != pending.end();) {
    const std::string& session =
        std::visit([](const auto& r) -> const std::string& { return r.session_id; }, it->second);
    auto owner = owners.find(session);
    if (owner != owners.end() && owner->second == task_id) {
      out.emplace_back(it->first, std::move(it->second));
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

asio::awaitable<void> shutdown_dsh_instance(DshWebInstance& instance) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(instance.streams_mu);
    stops.swap(instance.stream_stops);
  }
  for (auto& stop : stops) stop();
  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard lock(instance.child_mu);
    child.swap(instance.child);
  }
  if (child) co_await platform::kill_process_tree_async(*child);
}

// ---- The slot -------------------------------------------------------------------------

// An asynchronous lock: the start (health check included) holds it, so concurrent callers
// wait for the start in progress and then share its server.
struct DshDriver::Slot {
  explicit Slot(const asio::any_io_executor& ex) : gate(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate;
  std::shared_ptr<DshWebInstance> instance;  // guarded by the gate

  class Hold {
   public:
    explicit Hold(Slot& s) : slot_(&s) {}
    Hold(Hold&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    ~Hold() {
      if (slot_ != nullptr) slot_->gate.try_receive([](boost::system::error_code) {});
    }

   private:
    Slot* slot_;
  };
  asio::awaitable<Hold> lock() {
    co_await gate.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Hold(*this);
  }
};

DshDriver::DshDriver(DshServices services)
    : services_(std::move(services)), slot_(std::make_unique<Slot>(services_.app->io().get_executor())) {}

DshDriver::~DshDriver() = default;

std::shared_ptr<DshDriver> DshDriver::create(DshServices services) {
  return std::shared_ptr<DshDriver>(new DshDriver(std::move(services)));
}

asio::awaitable<std::shared_ptr<DshWebInstance>> DshDriver::ensure_dsh_web() {
  auto hold = co_await slot_->lock();
  if (slot_->instance && slot_->instance->child_alive()) co_return slot_->instance;
  // A dead server's streams and whatever is left of its tree go before a new one starts;
  // the old instance stays in the slot until the new one is up.
  if (slot_->instance) {
    server_gone(slot_->instance);
    co_await shutdown_dsh_instance(*slot_->instance);
  }
  auto instance = co_await start_server();
  slot_->instance = instance;
  co_return instance;
}

asio::awaitable<std::shared_ptr<DshWebInstance>> DshDriver::dsh_web_instance() {
  auto hold = co_await slot_->lock();
  if (!slot_->instance) throw AppError::not_found("dsh web 实例未运行");
  co_return slot_->instance;
}

asio::awaitable<std::shared_ptr<DshWebInstance>> DshDriver::current_instance() {
  auto hold = co_await slot_->lock();
  co_return slot_->instance;
}

asio::awaitable<void> DshDriver::shutdown_dsh_web() {
  std::shared_ptr<DshWebInstance> instance;
  {
    auto hold = co_await slot_->lock();
    instance = std::move(slot_->instance);
  }
  if (instance) co_await shutdown_dsh_instance(*instance);
}

// ---- Start ------------------------------------------------------------------------------

namespace {

struct PortSlot {
  std::mutex mu;
  std::optional<uint16_t> port;
};

void log_output_line(std::string_view stream, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  log_line("[dsh web " + std::string(stream) + "]", line);
}

// Reads one pipe of the server to its end. Bytes that are not UTF-8 are only logged
// (replaced there): stopping at them would leave the pipe unread until the server blocks.
asio::awaitable<void> output_reader(asio::posix::stream_descriptor pipe, std::string stream,
                                    std::shared_ptr<PortSlot> port) {
  std::string pending;
  std::vector<char> buffer(8192);
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    pending.append(buffer.data(), n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (port) {
        std::lock_guard lock(port->mu);
        if (!port->port) port->port = parse_dsh_port(line);
      }
      log_output_line(stream, std::move(line));
    }
    pending.erase(0, start);
    // A line that never ends is logged in pieces rather than held without bound.
    if (pending.size() > (size_t{1} << 20)) {
      log_output_line(stream, std::exchange(pending, {}));
    }
  }
  if (!pending.empty()) log_output_line(stream, std::move(pending));
}

}  // namespace

asio::awaitable<std::shared_ptr<DshWebInstance>> DshDriver::start_server() {
  std::string program;
  try {
    program = services_.resolve_binary();
  } catch (const std::exception& e) {
    throw AppError::invalid(std::string("未找到 dsh，请先在依赖管理安装 DeepSeek Harness: ") + e.what());
  }
  platform::SpawnOptions options;
  options.program = program;
  options.args = {"web", "--port", "0", "--no-open"};
  options.in = platform::Stdio::kNull;
  options.out = platform::Stdio::kPipe;
  options.err = platform::Stdio::kPipe;
  options.guard = services_.guard;
  auto ex = co_await asio::this_coro::executor;
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::spawn(options, services_.app->io().get_executor()));
  } catch (const std::exception& e) {
    throw AppError::io(std::string("启动 dsh web 失败: ") + e.what());
  }
  auto port_slot = std::make_shared<PortSlot>();
  asio::co_spawn(services_.app->io(), output_reader(std::move(*child->stdout_pipe), "stdout", port_slot), asio::detached);
  asio::co_spawn(services_.app->io(), output_reader(std::move(*child->stderr_pipe), "stderr", nullptr), asio::detached);
  child->stdout_pipe.reset();
  child->stderr_pipe.reset();

  const auto deadline = std::chrono::steady_clock::now() + services_.health_timeout;
  uint16_t port = 0;
  while (true) {
    std::optional<uint16_t> known;
    {
      std::lock_guard lock(port_slot->mu);
      known = port_slot->port;
    }
    if (known) {
      auto reply = co_await dsh_rpc(*known, "host.describe", Json::object());
      if (reply.ok && detail::field(*reply.value, "version") != nullptr) {
        port = *known;
        break;
      }
    }
    std::optional<platform::ExitStatus> exited;
    try {
      exited = child->try_wait();
    } catch (const std::exception& e) {
      throw AppError::io(e.what());
    }
    // A status lost to another reaper has always read as signal 0 here.
    if (exited) throw AppError::invalid("dsh web 启动后退出(" + agent_io::exit_text_en(*exited, "signal: 0") + ")");
    if (std::chrono::steady_clock::now() > deadline) {
      co_await platform::kill_process_tree_async(*child);
      throw AppError::invalid("dsh web 健康检查超时(30s)");
    }
    asio::steady_timer timer(ex, 200ms);
    co_await timer.async_wait(asio::use_awaitable);
  }

  auto instance = std::make_shared<DshWebInstance>();
  instance->port = port;
  instance->child = std::move(child);
  spawn_stream(instance, true);
  spawn_stream(instance, false);
  // A turn's first events would be lost on a stream still connecting; a stream that cannot
  // connect at all keeps retrying on its own, so the wait is bounded.
  const auto connect_deadline = std::chrono::steady_clock::now() + 5s;
  while (instance->streams_connected.load() < 2 && std::chrono::steady_clock::now() < connect_deadline &&
         instance->child_alive()) {
    asio::steady_timer timer(ex, 10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return instance;
}

// ---- Answers and cancel -------------------------------------------------------------------

asio::awaitable<void> DshDriver::dsh_respond(std::shared_ptr<DshWebInstance> instance, std::string rpc_id, Json payload) {
  auto result = co_await dsh_post_client_response(instance->port, rpc_id, std::move(payload));
  if (result.error) throw AppError::internal(*result.error);
  if (!result.accepted) throw AppError::invalid("dsh 未接受应答（请求已过期或载荷不符）: " + rpc_id);
}

asio::awaitable<void> DshDriver::dsh_cancel_session(int64_t task_id, std::string session_id) {
  auto instance = co_await current_instance();
  // With no server there is no turn to cancel.
  if (!instance) co_return;
  Json payload = Json::object();
  payload["sessionId"] = session_id;
  auto reply = co_await dsh_rpc(instance->port, "session.cancel", std::move(payload));
  if (!reply.ok) log_line("[dsh " + std::to_string(task_id) + "]", "session.cancel 失败(忽略): " + reply.error);
}

}  // namespace tw::dsh
