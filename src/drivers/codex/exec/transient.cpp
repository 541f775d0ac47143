// A short-lived app-server for one thread fork or rollback: fixed request ids (1 for
// "initialize", then 2, 3, 4), strictly one request at a time, and the whole exchange
// within one time limit counted from the spawn. The server is guarded like every child
// and its process group is ended on every way out.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "drivers/agent_io/piped_child.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/codex.h"
#include "drivers/launch/cli_path.h"
#include "platform/proc_tree.h"

namespace tw::codex {

uint64_t fork_rollback_turns(uint64_t turns, uint64_t through_ordinal) {
  return turns > through_ordinal + 1 ? turns - (through_ordinal + 1) : 0;
}

uint64_t rollback_turns(uint64_t turns, uint64_t keep) { return turns > keep ? turns - keep : 0; }

uint64_t thread_turn_count(const Json& result) {
  if (!result.is_object()) return 0;
  auto thread = result.find("thread");
  if (thread == result.end() || !thread->is_object()) return 0;
  auto turns = thread->find("turns");
  return turns != thread->end() && turns->is_array() ? turns->size() : 0;
}

namespace {

constexpr size_t kErrorTextLimit = 200;

class TransientCodex {
 public:
  TransientCodex(std::unique_ptr<platform::ChildProcess> child, asio::posix::stream_descriptor in,
                 asio::posix::stream_descriptor out)
      : child_(std::move(child)),
        writer_(std::move(in)),
        out_(std::move(out)),
        lines_(out_, size_t{16} << 20, "[codex transient]") {}

  asio::awaitable<void> write(std::string line) {
    line += '\n';
    co_await writer_.write(std::move(line));
  }

  // The result of the response with `id`; everything else read meanwhile is dropped.
  asio::awaitable<Json> read_response(int64_t id) {
    while (auto line = co_await lines_.next()) {
      std::string text = is_valid_utf8(*line) ? *line : lossy_utf8(*line);
      auto msg = parse_codex_message(text);
      auto* r = std::get_if<rpc::Response>(&msg);
      if (!r || r->id != id) continue;
      if (auto* err = std::get_if<CodexRpcError>(&r->outcome)) {
        // An unknown method is refused with every method the server knows (about 4 KB):
        // the start says what went wrong.
        std::string message = err->message;
        if (message.size() > kErrorTextLimit) {
          size_t cut = kErrorTextLimit;
          while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
          message = message.substr(0, cut) + "…";
        }
        throw AppError::internal("app-server 错误 " + std::to_string(err->code) + ": " + message);
      }
      co_return std::get<Json>(std::move(r->outcome));
    }
    throw AppError::internal("app-server stdout EOF(未收到响应)");
  }

  asio::awaitable<Json> request(int64_t id, std::string method, Json params) {
    std::string line = codex_request_line(id, method, params);
    co_await write(std::move(line));
    co_return co_await read_response(id);
  }

  asio::awaitable<void> end() {
    writer_.close();
    co_await platform::kill_process_tree_async(*child_);
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  agent_io::StdinWriter writer_;
  asio::posix::stream_descriptor out_;
  agent_io::LineReader lines_;
};

std::unique_ptr<TransientCodex> spawn_transient(const TransientOptions& o) {
  std::optional<std::string> configured;
  {
    auto conn = o.store.lock();
    configured = store::get_cli_path(*conn, store::CliKind::kCodex);
  }
  std::optional<std::string_view> configured_view;
  if (configured) configured_view = *configured;
  fs::path program = cli_path::resolve_cli_binary(codex::kCodexCli, configured_view);

  platform::SpawnOptions opts;
  opts.program = program.string();
  opts.args = codex_app_server_args(o.launch);
  // Only the key: the base URL reaches the server through the overrides, and neither the
  // user's variables nor a proxy apply to this bookkeeping server.
  opts.env = o.base_env ? o.base_env() : platform::Environment::current();
  if (o.launch.api_key) opts.env.set("OPENAI_API_KEY", *o.launch.api_key);
  if (o.launch.relay_mode && !o.data_dir.empty()) {
    fs::path relay_home = o.data_dir / "codex-relay-home";
    std::error_code ec;
    fs::create_directories(relay_home, ec);
    if (ec) throw AppError::io("创建中转 CODEX_HOME 失败: " + ec.message());
    try {
      sync_codex_relay_home(codex::codex_home_dir(), relay_home);
    } catch (const std::exception& e) {
      log_line("[codex-relay]", std::string("同步 MCP/技能/插件配置失败(非致命,继续用隔离目录): ") + e.what());
    }
    opts.env.set("CODEX_HOME", relay_home.string());
  }
  opts.cwd = o.cwd;
  opts.guard = o.guard;
  agent_io::PipedChild piped = agent_io::spawn_piped(opts, o.app->io().get_executor());
  // Standard error is drained and dropped so the server never blocks on a full pipe.
  agent_io::drain_and_drop(std::move(piped.err));
  return std::make_unique<TransientCodex>(std::move(piped.child), std::move(piped.in), std::move(piped.out));
}

// Parameters are built before each request: literals inside a co_await expression trip
// a code generation fault of the compiler.
Json params_with_thread(const std::string& thread) {
  Json p = Json::object();
  p["threadId"] = thread;
  return p;
}

asio::awaitable<void> initialize(TransientCodex& server) {
  std::string method = "initialize";
  co_await server.request(1, std::move(method), codex_initialize_params());
  std::string line = codex_notification_line("initialized", Json::object());
  co_await server.write(std::move(line));
}

// The id of the thread's turn at `index` (0-based), none when it has no such turn.
std::optional<std::string> turn_id_at(const Json& result, uint64_t index) {
  if (!result.is_object() || !result.contains("thread") || !result["thread"].is_object()) return std::nullopt;
  const Json& thread = result["thread"];
  auto turns = thread.find("turns");
  if (turns == thread.end() || !turns->is_array() || index >= turns->size()) return std::nullopt;
  const Json& turn = (*turns)[index];
  if (!turn.is_object() || !turn.contains("id") || !turn["id"].is_string()) return std::nullopt;
  return turn["id"].get<std::string>();
}

asio::awaitable<std::string> fork_on(TransientCodex& server, std::string thread, uint32_t through) {
  co_await initialize(server);
  Json read_params = params_with_thread(thread);
  read_params["includeTurns"] = true;
  std::string read_method = "thread/read";
  Json read = co_await server.request(2, std::move(read_method), std::move(read_params));
  uint64_t turns = thread_turn_count(read);
  // The pinned Codex (0.177.3) forks through a given turn in one step and has no
  // "thread/rollback"; a fork that names no turn is followed by the older rollback.
  Json fork_params = params_with_thread(thread);
  std::optional<std::string> last;
  if (fork_rollback_turns(turns, through)) last = turn_id_at(read, through);
  if (last) fork_params["lastTurnId"] = *last;
  std::string fork_method = "thread/fork";
  Json forked = co_await server.request(3, std::move(fork_method), std::move(fork_params));
  std::optional<std::string> id;
  if (forked.is_object() && forked.contains("thread") && forked["thread"].is_object()) {
    auto it = forked["thread"].find("id");
    if (it != forked["thread"].end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      id = it->get<std::string>();
    }
  }
  if (!id) throw AppError::internal("thread/fork 响应无 thread.id");
  if (uint64_t drop = last ? 0 : fork_rollback_turns(turns, through)) {
    Json rollback = params_with_thread(*id);
    rollback["numTurns"] = drop;
    std::string method = "thread/rollback";
    co_await server.request(4, std::move(method), std::move(rollback));
  }
  co_return *id;
}

asio::awaitable<bool> rollback_on(TransientCodex& server, std::string thread, uint32_t keep) {
  co_await initialize(server);
  std::string resume_method = "thread/resume";
  Json resumed = co_await server.request(2, std::move(resume_method), params_with_thread(thread));
  if (uint64_t drop = rollback_turns(thread_turn_count(resumed), keep)) {
    // The pinned Codex replaces the history before a turn ("thread/revert"); older ones
    // drop a number of turns from the end ("thread/rollback").
    if (auto before = turn_id_at(resumed, keep)) {
      Json revert = params_with_thread(thread);
      revert["beforeTurnId"] = *before;
      std::string method = "thread/revert";
      bool reverted = false;
      try {
        co_await server.request(3, std::move(method), std::move(revert));
        reverted = true;
      } catch (const AppError&) {
        // A server that cannot revert: the caller removes the thread's last turn itself.
      }
      if (reverted) co_return true;
    }
    Json rollback = params_with_thread(thread);
    rollback["numTurns"] = drop;
    std::string method = "thread/rollback";
    co_await server.request(4, std::move(method), std::move(rollback));
  }
  co_return true;
}

// Runs `op` on a new server within the limit; the server is ended on every way out.
template <class T, class Op>
asio::awaitable<T> with_transient(const TransientOptions& o, const char* timeout_text, Op op) {
  using namespace asio::experimental::awaitable_operators;
  auto server = spawn_transient(o);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(o.limit);
  // The operators wait for the first *successful* branch: a failure is carried out as a
  // value so that it ends the wait instead of running into the time limit.
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
  };
  auto guarded = [&op, &server]() -> asio::awaitable<Outcome> {
    Outcome out;
    try {
      T v = co_await op(*server);
      out.value = std::move(v);
    } catch (...) {
      out.failure = std::current_exception();
    }
    co_return out;
  };
  std::optional<T> value;
  std::exception_ptr failure;
  bool expired = false;
  try {
    auto result = co_await (guarded() || timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) {
      Outcome o = std::get<0>(std::move(result));
      value = std::move(o.value);
      failure = o.failure;
    } else {
      expired = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await server->end();
  if (expired) throw AppError::internal(timeout_text);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace

asio::awaitable<std::string> codex_fork_thread_transient(TransientOptions options, std::string thread,
                                                         uint32_t through) {
  co_return co_await with_transient<std::string>(options, "thread/fork 超时", [&](TransientCodex& s) {
    return fork_on(s, thread, through);
  });
}

asio::awaitable<void> codex_rollback_thread_transient(TransientOptions options, std::string thread, uint32_t keep) {
  co_await with_transient<bool>(options, "thread/rollback 超时", [&](TransientCodex& s) {
    return rollback_on(s, thread, keep);
  });
}

}  // namespace tw::codex
