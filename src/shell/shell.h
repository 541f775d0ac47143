// The web-view shell: the loopback HTTP + WebSocket server that serves the packaged
// front end and carries command calls and events, the single-instance hand-off, the
// window (GTK + WebKitGTK) and the system opener.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/events.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/window.h"

namespace tw::dispatch {
struct CallLane;
}

namespace tw::shell {

// Called for every command call that arrives; the handler answers through call.reply.
// `lane` is the connection's own (see dispatch/lanes.h): one per page, so that the
// handler can serve the pages in turn.
using CallHandler = std::function<void(dispatch::CommandCall, const std::shared_ptr<dispatch::CallLane>& lane)>;

// Serves the page, /ipc and /asset on 127.0.0.1 only. /ipc and /asset must present the
// per-launch secret as the query parameter `token` (no cookie ever carries it); the
// packaged bundle holds no data and is served without it. The Host must name the loopback
// address with our port, and a WebSocket Origin must be our own. A connection has a few
// seconds for each request; those without the secret are capped, oldest shut first.
class Server : public EventSink {
 public:
  // *io must outlive the server. Port 0 picks a free port. Throws on a bind failure.
  Server(boost::asio::io_context& io, CallHandler on_call, uint16_t port = 0);
  ~Server() override;

  uint16_t port() const;
  const std::string& token() const;
  // http://127.0.0.1:<port>/?token=<secret>
  std::string url() const;

  // Broadcasts {"event":name,"payload":payload} to every connected page, in call order.
  void emit(std::string_view name, nlohmann::json payload) override;
  void emit_text(std::string_view name, std::string payload_json) override;

  // How many bytes may wait for a page that does not read before its connection is
  // dropped (for connections made after the call; tests lower it).
  void set_send_backlog_limit(size_t bytes);

  // Lets /asset?path= serve files under `dir` (resolved; links may not lead out of it).
  bool allow_asset_dir(const std::filesystem::path& dir);
  // Lets /asset?path= serve exactly this one file. False when it is not a regular file.
  bool allow_asset_file(const std::filesystem::path& file);

  void stop();

  struct Impl;  // shared with the connections it serves

 private:
  std::shared_ptr<Impl> impl_;
};

// A per-launch secret: 32 random bytes from the OS, hex-encoded.
std::string make_secret();

// Where the single-instance socket lives: $XDG_RUNTIME_DIR, else the configuration folder.
std::filesystem::path instance_socket_path();

// The first launch owns the socket and hears later launches; a later launch hands its
// arguments over and should exit.
class SingleInstance {
 public:
  using OnArgs = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Tries to hand `args` to a running instance. True when one took them.
  static bool hand_off(const std::filesystem::path& socket, const std::vector<std::string>& args);

  // Becomes the instance that listens; `on_args` runs on an io thread for each later launch.
  // Returns nothing when another instance holds the socket.
  static std::unique_ptr<SingleInstance> listen(boost::asio::io_context& io,
                                                const std::filesystem::path& socket,
                                                OnArgs on_args);
  ~SingleInstance();

 private:
  struct Impl;
  explicit SingleInstance(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Opens a URL or path with the desktop's default handler (xdg-open), detached.
bool open_with_system(const std::string& target);

// Shows a file in the desktop's file manager (freedesktop FileManager1 over D-Bus), or
// opens its folder when no file manager answers.
bool reveal_in_folder(const std::string& path);

// Checks a signed release manifest and installs the newer program it names. The manifest:
// {"version","notes","pub_date","platforms":{"linux-x86_64":{"url","signature"}}}, where
// the signature is the base64 Ed25519 signature of the package bytes. There is no built-in
// key: without a configured endpoint and public key there is never an update.
class Updater {
 public:
  struct Config {
    std::string endpoint;         // https (or loopback http) address of the manifest
    std::string public_key_b64;   // 32-byte Ed25519 public key, base64
    std::string current_version;
    std::filesystem::path target; // the program file to replace
    std::string platform = "linux-x86_64";
  };
  struct UpdateInfo {
    std::string version;
    std::string notes;
    std::string date;
  };
  explicit Updater(std::function<std::optional<Config>()> config) : config_(std::move(config)) {}

  // Nothing when unconfigured or up to date. Throws on an unreachable or malformed manifest.
  std::optional<UpdateInfo> check();
  // Downloads, verifies and puts the new program in place (effective at the next start).
  // Nothing is replaced unless the signature verifies. `progress` gets Started/Progress/
  // Finished records.
  void download_and_install(const std::function<void(const nlohmann::json&)>& progress);

 private:
  struct Manifest {
    UpdateInfo info;
    std::string url;
    std::string signature_b64;
  };
  std::optional<Manifest> fetch_newer(const Config& config);

  std::function<std::optional<Config>()> config_;
};

// What the shell's own calls act on. `request_exit(restart)` ends the program (and starts
// it again when asked).
struct PluginHost {
  dispatch::App& app;
  Updater& updater;
  std::function<void(bool restart)> request_exit;
  // Why a child web view may not load `url`, or nothing when it may. Child web views exist
  // for the browser tabs only, so the rule is theirs; the application hands it down, as
  // the shell sits below the features. Unset refuses every address.
  std::function<std::optional<std::string>(std::string_view url)> web_view_url_refusal;
};

// The program's version, as the build was told it.
const char* app_version();

// Answers a "plugin:…" call and returns true; false for any other name.
bool handle_plugin_call(PluginHost& host, dispatch::CommandCall& call);

// True when a display is available for a window (X11 or Wayland).
bool display_available();

// Keeps GTK and WebKit's side of the window in this process off the GL stack, which the
// window never draws with (its page is painted in software by the web process). Called
// before the runtime's threads start, when a window will be made; run_window sets the
// environment back once the page's view exists, before any web process is started.
void prepare_window_environment();

// Runs the GTK window showing `url` on the calling thread until it closes or quit_window()
// is called. `on_ready` receives the window's controls once it exists. The window keeps its
// size and maximised state in `state_file` between runs (empty: nothing is kept). Returns
// false when the window could not be made (no GTK in this build, or no display).
bool run_window(const std::string& url, std::function<void(dispatch::WindowControl&)> on_ready,
                const std::filesystem::path& state_file = {});
void quit_window();

}  // namespace tw::shell
