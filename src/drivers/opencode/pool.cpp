#include <sodium.h>

#include "drivers/opencode/cli.h"
#include "platform/folders.h"
#include "platform/proc_tree.h"
#include "platform/process.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/launch/cli_path.h"
#include "drivers/opencode/opencode.h"

namespace tw::opencode {

namespace {

std::string random_password() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

OpencodePool::OpencodePool(asio::any_io_executor ex, OpencodeServices services)
    : ex_(std::move(ex)), services_(std::move(services)) {}

OpencodePool::~OpencodePool() {
  // A ChildProcess ends its tree when dropped, so nothing outlives the pool.
  std::lock_guard lock(mu_);
  servers_.clear();
}

OpencodePool::TurnLease::~TurnLease() {
  if (key_.empty()) return;
  if (auto pool = pool_.lock()) {
    std::lock_guard lock(pool->mu_);
    auto it = pool->turns_in_flight_.find(key_);
    if (it != pool->turns_in_flight_.end() && --it->second <= 0) pool->turns_in_flight_.erase(it);
    auto s = pool->servers_.find(key_);
    if (s != pool->servers_.end()) s->second->last_used = std::chrono::steady_clock::now();
  }
}

OpencodePool::TurnLease OpencodePool::begin_turn(std::string_view cwd) {
  std::string key = opencode_dir_key(cwd);
  std::lock_guard lock(mu_);
  ++turns_in_flight_[key];
  return TurnLease(weak_from_this(), key);
}

std::optional<std::string> OpencodePool::password_for(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::lock_guard lock(mu_);
  for (const auto& [key, server] : servers_) {
    if (server->endpoint.base_url == base_url) return server->endpoint.password;
  }
  return std::nullopt;
}

bool OpencodePool::folder_busy(std::string_view cwd) {
  std::lock_guard lock(mu_);
  return turns_in_flight_.count(opencode_dir_key(cwd)) > 0;
}

size_t OpencodePool::size() {
  std::lock_guard lock(mu_);
  return servers_.size();
}

std::optional<pid_t> OpencodePool::server_pid(std::string_view cwd) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(opencode_dir_key(cwd));
  if (it == servers_.end()) return std::nullopt;
  return it->second->child->pid();
}

std::optional<OpencodeEndpoint> OpencodePool::running_server(std::string_view cwd) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(opencode_dir_key(cwd));
  if (it == servers_.end() || it->second->child->try_wait()) return std::nullopt;
  return it->second->endpoint;
}

asio::awaitable<void> OpencodePool::end_server(std::unique_ptr<Server> server) {
  if (server && server->child) co_await platform::kill_process_tree_async(*server->child);
}

asio::awaitable<OpencodeEndpoint> OpencodePool::ensure_opencode_server(std::string cwd, std::vector<store::EnvVar> env,
                                                                       std::optional<ProxyEnv> proxy, ServerUse use) {
  std::string key = opencode_dir_key(cwd);
  std::optional<std::string> configured;
  std::vector<store::ModelProvider> providers;
  {
    auto conn = services_.store.lock();
    configured = store::get_cli_path(*conn, store::CliKind::kOpencode);
  }
  std::optional<std::string_view> configured_view;
  if (configured) configured_view = *configured;
  std::filesystem::path exe = cli_path::resolve_cli_binary(opencode::kOpencodeCli, configured_view);
  {
    auto conn = services_.store.lock();
    providers = store::load_model_providers(*conn);
  }
  auto config_home = opencode_config_dir(services_.data_dir);
  nlohmann::json config = build_opencode_provider_config(providers);
  with_opencode_mcp(config, opencode_mcp_section(config_home));
  with_opencode_permission(config, read_managed_permission(config_home));
  OpencodeLaunchSpec desired{key, exe.string(), config_fingerprint(config), proxy};

  std::unique_ptr<Server> stale;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(key);
    if (it != servers_.end()) {
      bool alive = !it->second->child->try_wait();
      if (alive && it->second->launch == desired) {
        it->second->last_used = std::chrono::steady_clock::now();
        if (use == ServerUse::kTurn) it->second->only_read = false;
        co_return it->second->endpoint;
      }
      stale = std::move(it->second);
      servers_.erase(it);
    }
  }
  if (stale) co_await end_server(std::move(stale));

  auto fresh = co_await spawn_server(cwd, env, desired, config);
  fresh->only_read = use == ServerUse::kRead;
  OpencodeEndpoint endpoint = fresh->endpoint;
  std::unique_ptr<Server> loser;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(key);
    if (it != servers_.end()) {
      // A concurrent call for the same folder won the race.
      it->second->last_used = std::chrono::steady_clock::now();
      if (use == ServerUse::kTurn) it->second->only_read = false;
      endpoint = it->second->endpoint;
      loser = std::move(fresh);
    } else {
      servers_[key] = std::move(fresh);
    }
  }
  if (loser) co_await end_server(std::move(loser));
  co_return endpoint;
}

void OpencodePool::done_reading(std::string_view cwd) {
  std::string key = opencode_dir_key(cwd);
  const Server* server = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(key);
    if (it == servers_.end() || !it->second->only_read) return;
    it->second->last_used = std::chrono::steady_clock::now();
    server = it->second.get();
  }
  asio::co_spawn(ex_, end_after_linger(std::move(key), server), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log_line("opencode", std::string("read-only server not ended: ") + err.what());
    }
  });
}

// One wait per read: the server goes when its last read is `read_linger` old, no turn has
// taken it and it is still the folder's server it was.
asio::awaitable<void> OpencodePool::end_after_linger(std::string key, const Server* server) {
  std::weak_ptr<OpencodePool> weak = weak_from_this();
  const auto linger = services_.read_linger;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(linger);
  co_await timer.async_wait(asio::use_awaitable);
  auto self = weak.lock();
  if (!self) co_return;
  std::unique_ptr<Server> done;
  {
    std::lock_guard lock(self->mu_);
    auto it = self->servers_.find(key);
    if (it == self->servers_.end() || it->second.get() != server || !it->second->only_read) co_return;
    if (self->turns_in_flight_.count(key) > 0) co_return;
    if (std::chrono::steady_clock::now() - it->second->last_used < linger) co_return;
    done = std::move(it->second);
    self->servers_.erase(it);
  }
  co_await end_server(std::move(done));
}

asio::awaitable<std::unique_ptr<OpencodePool::Server>> OpencodePool::spawn_server(
    const std::string& cwd, const std::vector<store::EnvVar>& env, const OpencodeLaunchSpec& launch,
    const nlohmann::json& config) {
  auto config_home = opencode_config_dir(services_.data_dir);
  auto db = opencode_db_path(services_.data_dir, launch.dir_key);
  write_opencode_json(config_home, config);
  platform::create_private_dir(db.parent_path());
  uint16_t port = pick_free_port();

  auto server = std::make_unique<Server>();
  server->endpoint.base_url = "http://127.0.0.1:" + std::to_string(port);
  server->endpoint.password = random_password();
  server->launch = launch;

  platform::SpawnOptions opts;
  opts.program = launch.exe;
  opts.args = opencode_serve_args(port);
  opts.cwd = cwd;
  opts.env = services_.base_env ? services_.base_env() : platform::Environment::current();
  agent_io::apply_env_vars(opts.env, env);
  opts.env.set("OPENCODE_DB", db.string());
  opts.env.set("XDG_CONFIG_HOME", config_home.string());
  // Without a password any local program could drive the agent through the port.
  opts.env.set("OPENCODE_SERVER_PASSWORD", server->endpoint.password);
  opts.env.unset("OPENCODE_SERVER_USERNAME");
  agent_io::apply_proxy_env(opts.env, launch.proxy);
  opts.in = platform::Stdio::kNull;
  opts.out = platform::Stdio::kNull;
  // Drained for the server's life; a server that ends before it is ready says why there.
  opts.err = platform::Stdio::kPipe;
  opts.guard = services_.guard;
  server->child = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(opts, ex_));
  auto stderr_tail = std::make_shared<agent_io::StderrTail>();
  agent_io::drain_keeping_tail(platform::err_no_stderr(server->child->stderr_pipe), stderr_tail);
  server->child->stderr_pipe.reset();
  std::exception_ptr not_ready;
  try {
    co_await wait_opencode_ready(*server->child, server->endpoint, stderr_tail);
  } catch (...) {
    not_ready = std::current_exception();
  }
  if (not_ready) {
    co_await end_server(std::move(server));
    std::rethrow_exception(not_ready);
  }
  server->last_used = std::chrono::steady_clock::now();
  co_return server;
}

asio::awaitable<void> OpencodePool::wait_opencode_ready(platform::ChildProcess& child, const OpencodeEndpoint& endpoint,
                                                        std::shared_ptr<agent_io::StderrTail> stderr_tail) {
  http::Client client(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + services_.ready_timeout;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    if (auto status = child.try_wait()) {
      std::string why = "opencode serve 在就绪前退出(" + agent_io::exit_text_en(*status) + ")";
      why = co_await agent_io::with_stderr_tail(std::move(why), stderr_tail);
      throw AppError::internal(why);
    }
    http::Request probe;
    probe.url = endpoint.base_url + "/doc";
    probe.total_timeout = std::chrono::seconds(2);
    probe.connect_timeout = std::chrono::seconds(2);
    probe.basic_auth = endpoint.basic_auth();
    try {
      co_await client.send(probe);
      co_return;  // any answer, whatever its status, means the server is up
    } catch (const http::TransportError&) {
      // Not up yet: asked again until the deadline.
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(services_.ready_timeout).count();
      throw AppError::internal("opencode serve 健康探测超时(" + std::to_string(secs) + "s; base_url=" + endpoint.base_url + ")");
    }
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> OpencodePool::stop_pooled_opencode_server(std::string cwd) {
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(opencode_dir_key(cwd));
    if (it == servers_.end()) co_return;
    server = std::move(it->second);
    servers_.erase(it);
  }
  co_await end_server(std::move(server));
}

asio::awaitable<size_t> OpencodePool::stop_all() {
  std::vector<std::unique_ptr<Server>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, s] : servers_) all.push_back(std::move(s));
    servers_.clear();
  }
  for (auto& s : all) co_await end_server(std::move(s));
  co_return all.size();
}

asio::awaitable<size_t> OpencodePool::reap_idle_once(std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<Server>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      bool busy = turns_in_flight_.count(it->first) > 0;
      if (!busy && now - it->second->last_used > services_.idle_limit) {
        idle.push_back(std::move(it->second));
        it = servers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : idle) co_await end_server(std::move(s));
  co_return idle.size();
}

asio::awaitable<void> OpencodePool::reap_idle_opencode_servers() {
  std::weak_ptr<OpencodePool> weak = weak_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto self = weak.lock();
    if (!self) co_return;
    try {
      co_await self->reap_idle_once(std::chrono::steady_clock::now());
    } catch (const std::exception& e) {
      log_line("opencode", std::string("reaper: ") + e.what());
    }
    self.reset();
    timer.expires_after(std::chrono::seconds(60));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tw::opencode
