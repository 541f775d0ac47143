// The pool of `opencode serve` processes (one per working folder) and the generated
// configuration they run with. Included by opencode.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/launch/launch.h"
#include "platform/orphan_guard.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "store/connection.h"
#include "store/providers.h"
#include "store/settings.h"

namespace tw::opencode {

namespace asio = boost::asio;
using agent_io::ProxyEnv;

// ---------------------------------------------------------------------------------------
// Generated configuration: <config home>/opencode/opencode.json, written from the model
// providers, keeping the managed file's "mcp" and "permission".

inline constexpr std::string_view kOpencodeSchemaUrl = "https://opencode.ai/config.json";

// "$schema" and "provider" for every eligible provider (not OAuth, enabled, with a key
// and an OpenAI-style base URL).
nlohmann::json build_opencode_provider_config(const std::vector<store::ModelProvider>& providers);
void with_opencode_mcp(nlohmann::json& config, nlohmann::json mcp);
void with_opencode_permission(nlohmann::json& config, nlohmann::json permission);
// The managed file's "mcp" member when it is an object, else {}. Never fails.
nlohmann::json opencode_mcp_section(const std::filesystem::path& config_home);
// The folder is made 0700 and the file 0600: it holds the providers' API keys.
void write_opencode_json(const std::filesystem::path& config_home, const nlohmann::json& value);
std::filesystem::path opencode_config_dir(const std::filesystem::path& data_dir);

// "{provider}/{model}" for a selection; none without one.
std::optional<std::string> provider_model_text(const std::optional<send::ModelSelection>& selection);
// The interactive CLI on a session (the TUI mode): model and agent when given, then the
// session; the user's variables first, then the configuration folder, the database and
// the proxy.
platform::PtyCommand opencode_tui_command(const std::string& program, const std::optional<std::string>& model,
                                          const std::optional<std::string>& agent, const std::string& session_id,
                                          const std::filesystem::path& db_path,
                                          const std::filesystem::path& config_dir,
                                          const std::optional<agent_io::ProxyEnv>& proxy,
                                          const std::vector<store::EnvVar>& user_env, const std::string& cwd);
// The managed file as parsed (any JSON type); a missing file reads as {}.
nlohmann::json read_opencode_json(const std::filesystem::path& config_home);
// Turns a skill off ("deny" under permission.skill) or on (its rule removed).
void set_opencode_skill_enabled(const std::filesystem::path& config_home, std::string_view skill, bool enabled);
// SHA-256 of the compact JSON text, as 64 lower-case hexadecimal characters.
std::string config_fingerprint(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------
// Servers

// Backslashes become "/", trailing "/" go (a lone "/" stays). Letter case is kept: on
// this system /x/App and /x/app are different folders with different sessions.
std::string opencode_dir_key(std::string_view dir);
std::filesystem::path opencode_db_path(const std::filesystem::path& data_dir, std::string_view dir_key);
std::vector<std::string> opencode_serve_args(uint16_t port);
uint16_t pick_free_port();

// What decides whether a running server can be reused.
struct OpencodeLaunchSpec {
  std::string dir_key;
  std::string exe;
  std::string config_fingerprint;
  std::optional<ProxyEnv> proxy;
  bool operator==(const OpencodeLaunchSpec&) const = default;
};

// Where a caller reaches a server: the base URL and the per-launch password that the
// server demands (HTTP basic authentication, user "opencode"). Never logged.
struct OpencodeEndpoint {
  std::string base_url;
  std::string password;
  std::string basic_auth() const { return "opencode:" + password; }
};

struct OpencodeServices {
  store::StoreHandle store;
  std::shared_ptr<platform::OrphanGuard> guard;
  std::filesystem::path data_dir;
  // The environment every server starts from; empty means this process's environment.
  std::function<platform::Environment()> base_env;
  std::chrono::milliseconds ready_timeout = std::chrono::seconds(10);
  std::chrono::seconds idle_limit = std::chrono::seconds(3600);
  // How long a server started only to read a history outlives its last read.
  std::chrono::milliseconds read_linger = std::chrono::seconds(60);
};

// What a caller needs the folder's server for: a turn (and whatever follows it), or only
// to read what OpenCode keeps.
enum class ServerUse { kTurn, kRead };

class OpencodePool : public std::enable_shared_from_this<OpencodePool> {
 public:
  OpencodePool(asio::any_io_executor ex, OpencodeServices services);
  ~OpencodePool();

  const OpencodeServices& services() const { return services_; }

  // The folder's server, started or replaced as needed, ready to answer. A server started
  // for a read stays one "only read" until a turn asks for it; done_reading ends such a
  // server `read_linger` after the last read, unless a turn has taken it meanwhile.
  Awaitable<OpencodeEndpoint> ensure_opencode_server(std::string cwd,
                                                     std::vector<store::EnvVar> env,
                                                     std::optional<ProxyEnv> proxy,
                                                     ServerUse use = ServerUse::kTurn);
  void done_reading(std::string_view cwd);
  // The folder's running server as it is, without comparing launches, so an abort or an
  // answer never replaces the server a turn is using. None when there is none.
  std::optional<OpencodeEndpoint> running_server(std::string_view cwd);
  // Removes the folder's server and ends its process tree. Nothing without one.
  Awaitable<void> stop_pooled_opencode_server(std::string cwd);
  // Ends every server (application exit); returns how many there were.
  Awaitable<size_t> stop_all();
  // One sweep: servers unused for longer than the idle limit and with no turn in flight.
  Awaitable<size_t> reap_idle_once(std::chrono::steady_clock::time_point now);
  // Sweeps every 60 s, the first at once, for as long as the pool lives.
  Awaitable<void> reap_idle_opencode_servers();

  // A turn holds its folder's server busy: a busy server is never idle.
  class TurnLease {
   public:
    TurnLease(std::weak_ptr<OpencodePool> pool, std::string key) : pool_(std::move(pool)), key_(std::move(key)) {}
    TurnLease(TurnLease&&) = default;
    ~TurnLease();

   private:
    std::weak_ptr<OpencodePool> pool_;
    std::string key_;
  };
  TurnLease begin_turn(std::string_view cwd);

  // The password of the pooled server answering at `base_url` (trailing "/" ignored).
  std::optional<std::string> password_for(std::string_view base_url);
  // A turn is in flight in the folder.
  bool folder_busy(std::string_view cwd);
  size_t size();
  // The process id of the folder's server (tests).
  std::optional<pid_t> server_pid(std::string_view cwd);

 private:
  struct Server {
    std::unique_ptr<platform::ChildProcess> child;
    OpencodeEndpoint endpoint;
    OpencodeLaunchSpec launch;
    std::chrono::steady_clock::time_point last_used;
    bool only_read = false;
  };
  Awaitable<void> end_after_linger(std::string key, const Server* server);
  Awaitable<std::unique_ptr<Server>> spawn_server(const std::string& cwd,
                                                  const std::vector<store::EnvVar>& env,
                                                  const OpencodeLaunchSpec& launch,
                                                  const nlohmann::json& config);
  Awaitable<void> wait_opencode_ready(platform::ChildProcess& child,
                                      const OpencodeEndpoint& endpoint,
                                      std::shared_ptr<agent_io::StderrTail> stderr_tail);
  static Awaitable<void> end_server(std::unique_ptr<Server> server);

  asio::any_io_executor ex_;
  OpencodeServices services_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Server>> servers_;
  std::map<std::string, int> turns_in_flight_;
};

}  // namespace tw::opencode
