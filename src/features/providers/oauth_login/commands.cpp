// provider_oauth_login, _login_cancel, _logout and _status. The CLIs run as our own
// children in their own process groups, registered with the orphan guard, and every wait
// has a limit at which the whole group is killed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/launch/cli_path.h"
#include "features/providers/oauth_login/oauth_login.h"
#include "platform/orphan_guard.h"
#include "platform/proc_tree.h"
#include "shell/shell.h"
#include "tasks/send/send.h"

namespace tw::oauth_login {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;

namespace {

// Output kept per pipe; the rest is read and dropped, so the CLI never blocks on a full
// pipe.
constexpr size_t kOutputCap = size_t{1} << 20;

std::string load_args(store::StoreHandle& db, std::string_view id, std::string store::ModelProvider::*field) {
  auto c = db.lock();
  return store::load_model_provider(*c, id).*field;
}

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0 && out.size() < kOutputCap) out.append(buf, std::min(n, kOutputCap - out.size()));
    if (ec) break;
  }
  co_return out;
}

struct Run {
  platform::ExitStatus status;
  std::string out, err;
  bool timed_out = false;
};

// Starts the command, reports its pid, and collects both pipes to their end and the exit,
// killing the process tree at the limit. With `on_line`, standard output is read line by
// line (each line decoded lossily) and handed over as it comes.
asio::awaitable<Run> run_cli(platform::SpawnOptions options, std::chrono::milliseconds limit,
                             std::function<void(uint32_t)> on_started,
                             std::function<void(const std::string&)> on_line = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto child = std::make_shared<platform::ChildProcess>(platform::ChildProcess::spawn(options, ex));
  if (on_started) on_started(static_cast<uint32_t>(child->pid()));
  auto out_pipe = platform::err_no_stdout(child->stdout_pipe);
  auto err_pipe = platform::err_no_stderr(child->stderr_pipe);

  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(ex, limit);
  pid_t pid = child->pid(), group = child->pgid();
  timer.async_wait([timed_out, pid, group](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    platform::kill_process_tree(pid, group);
  });

  auto read_out = [&]() -> asio::awaitable<std::string> {
    if (!on_line) co_return co_await read_all(out_pipe);
    std::string all;
    agent_io::LineReader lines(out_pipe, kOutputCap, "[oauth]");
    while (auto line = co_await lines.next()) {
      std::string text = lossy_utf8(*line);
      if (all.size() < kOutputCap) all += text + "\n";
      on_line(text);
    }
    co_return all;
  };
  auto [out, err] = co_await (read_out() && read_all(err_pipe));
  Run r;
  r.status = co_await child->async_wait();
  timer.cancel();
  r.out = std::move(out);
  r.err = std::move(err);
  r.timed_out = timed_out->load();
  co_return r;
}

// Frees the provider's slot whatever way the login ends.
struct LoginSlot {
  std::shared_ptr<state::AppState> st;
  std::string id;
  ~LoginSlot() {
    std::lock_guard lock(st->oauth_logins.mu);
    st->oauth_logins.map.erase(id);
  }
};

std::string spawn_reason(const AppError& e, const platform::SpawnOptions& o) {
  std::string text = e.text(), prefix = "spawn " + o.program + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// The login of the provider's family; null for a provider that is not an OAuth one (its
// command then fails as it always did).
std::shared_ptr<const driver::LoginFamily> login_of(dispatch::App& app, std::string_view id) {
  try {
    return driver::find_login(app, oauth_cli_kind(id));
  } catch (const AppError&) {
    return nullptr;
  }
}

OAuthLimits limits_of(dispatch::App& app) {
  if (auto l = app.try_state<OAuthLimits>()) return *l;
  return {};
}

asio::awaitable<Json> login(dispatch::App& app, std::shared_ptr<state::AppState> st, std::string id) {
  {
    std::lock_guard lock(st->oauth_logins.mu);
    if (st->oauth_logins.map.count(id)) throw AppError::invalid("登录已在进行中");
    st->oauth_logins.map[id] = 0;
  }
  LoginSlot slot{st, id};
  const OAuthLimits limits = limits_of(app);
  platform::SpawnOptions cmd =
      oauth_cli_command(app, *st->db, id, load_args(*st->db, id, &store::ModelProvider::oauth_login_args));
  auto on_started = [st, id](uint32_t pid) {
    std::lock_guard lock(st->oauth_logins.mu);
    st->oauth_logins.map[id] = pid;
  };
  auto family = login_of(app, id);
  const bool device = family && family->device_code_login();
  const std::string display = oauth_cli_display_name(id);
  if (!device) {
    Run r;
    try {
      r = co_await run_cli(cmd, limits.wait_login, on_started);
    } catch (const AppError& e) {
      throw AppError::io("启动登录失败: " + spawn_reason(e, cmd));
    }
    if (r.timed_out) throw AppError::internal("登录超时(5 分钟),已终止");
    if (r.status.success()) co_return oauth_action_to_json({true, std::nullopt});
    co_return oauth_action_to_json({false, output_tail(lossy_utf8(r.err))});
  }

  bool found = false;
  auto on_line = [&](const std::string& line) {
    if (found) return;
    auto url = extract_device_url(line);
    if (!url) return;
    found = true;
    log_line("[" + id + "]", "设备码 URL: " + *url);
    shell::open_with_system(*url);  // a browser that does not open leaves the URL in the log
  };
  Run r;
  try {
    r = co_await run_cli(cmd, limits.device_login, on_started, on_line);
  } catch (const AppError& e) {
    throw AppError::io("启动 " + display + " 登录失败: " + spawn_reason(e, cmd));
  }
  if (r.timed_out) throw AppError::internal(display + " 登录超时,已终止");
  if (r.status.success()) co_return oauth_action_to_json({true, std::nullopt});
  std::string err = lossy_utf8(r.err);
  if (!found) log_line("[" + id + "]", "login 未检测到 URL。stdout:\n" + r.out + "\nstderr:\n" + err + "\n");
  auto tail = output_tail(err);
  co_return oauth_action_to_json({false, tail ? tail : std::optional<std::string>("设备码登录失败,请重试")});
}

asio::awaitable<Json> logout(dispatch::App& app, std::shared_ptr<state::AppState> st, std::string id) {
  if (auto family = login_of(app, id)) {
    if (auto done = family->logout_without_cli()) co_return oauth_action_to_json(*done);
  }
  platform::SpawnOptions cmd =
      oauth_cli_command(app, *st->db, id, load_args(*st->db, id, &store::ModelProvider::oauth_logout_args));
  Run r;
  try {
    r = co_await run_cli(cmd, limits_of(app).logout, {});
  } catch (const AppError& e) {
    throw AppError::io("登出失败: " + spawn_reason(e, cmd));
  }
  if (r.timed_out) throw AppError::internal("登出超时");
  co_return oauth_action_to_json({r.status.success(), next_nonempty_line(strip_ansi_codes(lossy_utf8(r.err)))});
}

asio::awaitable<Json> status(dispatch::App& app, std::shared_ptr<state::AppState> st, std::string id) {
  auto family = login_of(app, id);
  if (family) {
    if (auto known = family->status_without_cli()) co_return oauth_status_to_json(*known);
  }
  (void)oauth_cli_kind(id);  // a provider that is not an OAuth one fails before its row is read
  platform::SpawnOptions cmd =
      oauth_cli_command(app, *st->db, id, load_args(*st->db, id, &store::ModelProvider::oauth_status_args));
  Run r;
  try {
    r = co_await run_cli(cmd, limits_of(app).status, {});
  } catch (const AppError& e) {
    throw AppError::io("查询登录状态失败: " + spawn_reason(e, cmd));
  }
  if (r.timed_out) throw AppError::internal("查询登录状态超时");
  if (!family) co_return oauth_status_to_json({});
  std::string out = lossy_utf8(r.out);
  co_return oauth_status_to_json(family->status_from_run(login_status_run(r.status.success(), out, lossy_utf8(r.err))));
}

// Runs a usage CLI; its standard output when it exits 0 within the limit, else none.
asio::awaitable<std::optional<std::string>> usage_output(dispatch::App& app, std::shared_ptr<state::AppState> st,
                                                         std::string id, std::string args) {
  platform::SpawnOptions cmd;
  try {
    cmd = oauth_cli_command(app, *st->db, id, args);
  } catch (const AppError& e) {
    log_line("[oauth-usage]", id + ": " + e.what());
    co_return std::nullopt;
  }
  try {
    Run r = co_await run_cli(cmd, limits_of(app).usage, {});
    if (r.timed_out || !r.status.success()) co_return std::nullopt;
    co_return lossy_utf8(r.out);
  } catch (const AppError& e) {
    log_line("[oauth-usage]", id + ": " + e.what());
    co_return std::nullopt;
  }
}

asio::awaitable<Json> usage(dispatch::App& app, std::shared_ptr<state::AppState> st, std::string id) {
  std::optional<driver::OAuthUsage> answer;
  if (auto family = login_of(app, id)) {
    driver::UsageQuery query;
    query.provider_id = id;
    query.db = &*st->db;
    query.exchange_limit = limits_of(app).account_usage;
    query.run_cli = [&app, st, id](std::string args) { return usage_output(app, st, id, std::move(args)); };
    answer = co_await family->usage(std::move(query));
  }
  if (!answer) throw AppError::invalid("非 OAuth 原生供应商: " + id);
  co_return oauth_usage_to_json(*answer);
}

void cancel(const std::shared_ptr<state::AppState>& st, const std::string& id) {
  uint32_t pid = 0;
  {
    std::lock_guard lock(st->oauth_logins.mu);
    auto it = st->oauth_logins.map.find(id);
    if (it != st->oauth_logins.map.end()) pid = it->second;
  }
  // Not started yet: there is nothing to end, and the login goes on.
  if (pid == 0) return;
  // The login CLI leads its own group; the login command reaps it and answers.
  platform::kill_process_tree(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
}

}  // namespace

platform::SpawnOptions oauth_cli_command(dispatch::App& app, store::StoreHandle& db, std::string_view id,
                                         std::string_view args_text) {
  std::vector<std::string> words = split_cli_words(args_text);
  if (words.empty()) throw AppError::invalid("登录命令未配置");
  store::CliKind kind = oauth_cli_kind(id);
  std::optional<std::string> configured;
  std::vector<store::ModelProvider> rows;
  {
    auto c = db.lock();
    configured = store::get_cli_path(*c, kind);
    rows = store::load_model_providers(*c);
  }
  std::optional<agent_io::ProxyEnv> global = send::global_proxy_for_send(app);
  std::optional<agent_io::ProxyEnv> proxy = send::provider_proxy_env(rows, nullptr, id, global);
  std::filesystem::path program = cli_path::resolve_cli_binary(
      store::to_wire(kind), configured ? std::optional<std::string_view>(*configured) : std::nullopt);

  platform::SpawnOptions o;
  o.program = program.string();
  o.args = std::move(words);
  agent_io::apply_proxy_env(o.env, proxy);
  driver::set_login_cli_environment(o.env);
  o.in = platform::Stdio::kNull;
  o.out = platform::Stdio::kPipe;
  o.err = platform::Stdio::kPipe;
  o.guard = app.try_state<platform::OrphanGuard>();
  return o;
}

void register_commands(dispatch::Dispatcher& d) {
  auto reg = [&d](const char* name,
                  asio::awaitable<Json> (*body)(dispatch::App&, std::shared_ptr<state::AppState>, std::string)) {
    d.on_async(name, [body](dispatch::Args& a) -> dispatch::AsyncBody {
      auto st = a.state_ptr<state::AppState>("state");
      std::string id = a.text("providerId");
      dispatch::App* app = &a.app();
      return [app, st, id, body]() -> asio::awaitable<Json> { co_return co_await body(*app, st, id); };
    });
  };
  reg("provider_oauth_login", login);
  reg("provider_oauth_logout", logout);
  reg("provider_oauth_status", status);
  reg("provider_oauth_usage", usage);
  d.on_async("provider_oauth_login_cancel", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    std::string id = a.text("providerId");
    return [st, id]() -> asio::awaitable<Json> {
      cancel(st, id);
      co_return Json();
    };
  });
}

}  // namespace tw::oauth_login
