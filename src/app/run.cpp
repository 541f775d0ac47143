// Process entry: the start-up sequence in order, the event loop, and the exit handler.
#include <malloc.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "app/families.h"
#include "app/setup.h"
#include "base/core/core.h"
#include "dispatch/lanes.h"
#include "dispatch/runtime.h"
#include "dispatch/state.h"
#include "dispatch/watchdog.h"
#include "drivers/launch/cli_path.h"
#include "features/browser_tabs/browser_tabs.h"
#include "features/default_workspace/default_workspace.h"
#include "features/files/files.h"
#include "features/open_with/open_with.h"
#include "features/terminals/terminals.h"
#include "features/voice/voice.h"
#include "git/git.h"
#include "git/run_git.h"
#include "platform/folders.h"
#include "platform/orphan_guard.h"
#include "platform/path_settling.h"
#include "platform/strays.h"
#include "shell/shell.h"
#include "store/settings.h"

namespace tw::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;


std::optional<LaunchOptions> parse_launch_options(const std::vector<std::string>& argv) {
  LaunchOptions out;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--headless") {
      out.headless = true;
    } else if (a == "--port" || a.starts_with("--port=")) {
      std::string value;
      if (a == "--port") {
        if (i + 1 >= argv.size()) return std::nullopt;
        value = argv[++i];
      } else {
        value = a.substr(7);
      }
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) return std::nullopt;
      out.port = static_cast<uint16_t>(port);
      continue;  // the value is not a file argument
    }
    out.args.push_back(a);
  }
  return out;
}

namespace {

constexpr std::string_view kBrowserArgsVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
constexpr std::string_view kOcclusionFlag = "--disable-features=CalculateNativeWinOcclusion";

void ensure_webview2_occlusion_flag() {
  std::optional<std::string> current;
  if (const char* v = std::getenv(kBrowserArgsVar.data())) current = v;
  std::string value = append_browser_argument(current, kOcclusionFlag);
  if (::setenv(kBrowserArgsVar.data(), value.c_str(), 1) != 0) {
    std::cerr << "failed to set " << kBrowserArgsVar << " to " << value << "\n";
    std::abort();
  }
}

fs::path own_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// The large answers (task lists, board listings, search results) are each built in one
// buffer. Once the first such buffer is freed, glibc raises its mmap threshold to that size,
// so every later one comes from a thread's arena, whose pages it then keeps: after a walk
// through the views the process held 20-30 MB more than at rest. Fixed thresholds keep
// large buffers in mappings of their own, returned when freed.
void give_large_buffers_back() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

// The soft descriptor limit is often 1,024 while the hard one is far higher; connections,
// agent pipes, ptys and the store all draw on it, so take everything we are allowed.
void raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) log_line("[startup]", std::string("cannot raise the descriptor limit: ") + std::strerror(errno));
}

// Our configuration, state and log folders hold keys, settings and dumps: private to the
// user whatever the umask, also when an older build made them.
void make_own_folders_private() {
  std::vector<fs::path> dirs;
  if (auto config = platform::app_config_dir()) dirs.push_back(*config);
  if (auto logs = platform::app_log_dir()) {
    dirs.push_back(logs->parent_path());
    dirs.push_back(*logs);
  }
  for (const auto& dir : dirs) {
    try {
      platform::create_private_dir(dir);
    } catch (const std::exception& e) {
      log_line("[startup]", std::string("cannot make a private folder: ") + e.what());
    }
  }
}

// The exit-requested handler: ends what must not outlive the window, in order.
void on_exit_requested(dispatch::App& app) {
  // A seeding still under way finishes first: ending its git commands half-way would
  // leave the example without its commit.
  if (auto seeding = app.try_state<default_workspace::ExampleSeeding>()) seeding->wait();
  // The git calls the program made by itself end now, and no new one starts: a repository
  // that keeps git waiting must not keep the exit waiting too.
  git::end_automatic_git_calls();
  // After everything below (the user's own pushes and commits end with the guard's kill),
  // the panel's git lanes have gone quiet, so none answers into a runtime being taken down.
  struct LanesLast {
    ~LanesLast() {
      if (!git::wait_git_lanes_idle(std::chrono::seconds(5))) log_line("[exit]", "git work still running");
    }
  } lanes_last;
  // Last of all, whatever else is still contained ends (a git hook, a push waiting on its
  // remote): the blocking jobs waiting for them return, so the exit does not wait on them.
  struct GuardLast {
    dispatch::App& app;
    ~GuardLast() {
      if (auto guard = app.try_state<platform::OrphanGuard>()) guard->kill_all();
    }
  } guard_last{app};
  // Just before that, what the agents' tools left behind and we adopted: some cleared their
  // environment, so no marker leads the guardian to them.
  struct StraysLast {
    dispatch::App& app;
    ~StraysLast() {
      if (auto guard = app.try_state<platform::OrphanGuard>()) {
        if (auto n = platform::end_adopted_strays(guard->instance())) {
          log_line("[exit]", "ended " + std::to_string(n) + " adopted process(es)");
        }
      }
    }
  } strays_last{app};
  // A family's server goes after the agents' own processes, as its sessions may still be
  // reporting their end.
  const std::vector<driver::FamilyDescription> families = family_descriptions();
  struct FamiliesLast {
    dispatch::App& app;
    const std::vector<driver::FamilyDescription>& families;
    ~FamiliesLast() {
      for (const auto& f : families)
        if (f.end_last) f.end_last(app);
    }
  } families_last{app, families};
  if (auto voice = app.try_state<voice::VoiceManager>()) voice::voice_shutdown_session(*voice);
  // Every shell and TUI terminal, with whatever it started.
  terminals::kill_all_terminals(app);
  for (const auto& f : families)
    if (f.stop_processes) f.stop_processes(app);
}

// The process holds unsealed provider keys, the launch secret and bot tokens in memory: no
// core file may be written of it, and no other process of the user may read its memory or
// attach to it. Tests and benchmarks that read the program's own /proc entries (its
// descriptors, mappings, memory figures) as the same user keep it readable with
// TARNWHEEL_DUMPABLE=1.
void keep_memory_private() {
  if (const char* v = std::getenv("TARNWHEEL_DUMPABLE"); v && std::string_view(v) == "1") return;
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) log_line("[startup]", std::string("cannot make the process undumpable: ") + std::strerror(errno));
}

}  // namespace

// What the launcher left open (a terminal's or an IDE's descriptors) is not ours to hand
// on: our own children close it anyway, but a library that starts a process closes nothing
// (a web view's helper). Every descriptor above the standard three becomes close-on-exec
// before any thread exists.
void inherited_descriptors_stay_here() {
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

int run(int argc, char** argv) {
  keep_memory_private();
  inherited_descriptors_stay_here();
  auto opts = parse_launch_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::cerr << "usage: tarnwheel [--headless] [--port N] [files...]\n";
    return 2;
  }

  // A second launch hands its arguments to the running instance and ends.
  const fs::path instance_socket = shell::instance_socket_path();
  if (shell::SingleInstance::hand_off(instance_socket, opts->args)) return 0;

  raise_descriptor_limit();
  make_own_folders_private();
  give_large_buffers_back();

  // A child that dies must never take TarnWheel down with it on the next write to its pipe.
  std::signal(SIGPIPE, SIG_IGN);

  // 1-3: environment of the process. The variables set here come first, before any other
  // thread runs; then the login shell's PATH, so CLIs installed after the desktop session
  // began are found. That takes a shell's start, which the page's first load need not
  // wait for: it runs beside the rest of the start, and whatever starts a child or looks a
  // program up waits until its folders are in. From here on only that completion writes
  // the environment (the window's toolkit starts after it). The orphan guard's guardian,
  // forked meanwhile, is waited for only at the end of the set-up.
  ensure_webview2_occlusion_flag();
  if (!opts->headless && shell::display_available()) shell::prepare_window_environment();
  platform::hold_path();
  std::thread login_path([] {
    platform::completing_path_on_this_thread();
    // Whatever becomes of the shell, the readers waiting for PATH go on with what it is.
    try {
      cli_path::refresh_path_from_login_shell();
    } catch (const std::exception& e) {
      log_line("[cli_path]", std::string("login shell PATH unavailable: ") + e.what());
    }
    platform::settle_path();
  });
  struct JoinLoginPath {
    std::thread& t;
    ~JoinLoginPath() {
      if (t.joinable()) t.join();
    }
  } join_login_path{login_path};
  // The installation key is read, or on a first start made (a file synced, or the Secret
  // Service asked), beside everything up to the store's opening, which needs it to seal a
  // new store's first secrets. Without a configuration folder the start ends at its data
  // folder with that reason alone, so nothing is asked for then.
  std::optional<SealerSource> sealer;
  if (platform::app_config_dir()) sealer = installation_sealer();
  std::shared_ptr<platform::OrphanGuard> guard = platform::OrphanGuard::start();

  // 4-6: runtime, the shell's server, the application handle and the dispatcher.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  dispatch::Dispatcher* dispatcher_ptr = nullptr;
  dispatch::App* app_ptr = nullptr;
  shell::PluginHost* plugins_ptr = nullptr;
  std::unique_ptr<shell::Server> server;
  try {
    server = std::make_unique<shell::Server>(
        io,
        [&dispatcher_ptr, &app_ptr, &plugins_ptr](dispatch::CommandCall call,
                                                  const std::shared_ptr<dispatch::CallLane>& lane) {
          if (shell::handle_plugin_call(*plugins_ptr, call)) return;
          dispatch::deliver_in_lane(*dispatcher_ptr, *app_ptr, lane, std::move(call));
        },
        opts->port);
  } catch (const std::exception& e) {
    std::cerr << "[startup] cannot listen on 127.0.0.1:" << opts->port << ": " << e.what() << "\n";
    return 1;
  }
  dispatch::App app(io, *server);
  app_ptr = &app;
  dispatch::Dispatcher dispatcher(app);
  dispatcher_ptr = &dispatcher;
  app.manage(std::make_shared<open_with::PendingOpenFiles>());
  {
    shell::Server* srv = server.get();
    app.manage(std::make_shared<files::DesktopHooks>(files::DesktopHooks{
        [srv](const std::filesystem::path& dir) { return srv->allow_asset_dir(dir); },
        [srv](const std::filesystem::path& file) { return srv->allow_asset_file(file); },
        [](const std::string& path) { return shell::open_with_system(path); }}));
  }

  auto instance = shell::SingleInstance::listen(
      io, instance_socket, [&app](std::vector<std::string> args, std::string) {
        asio::post(app.main(), [&app, args = std::move(args)] {
          open_with::open_with_notify(app, open_with::open_with_files_from_args(args, own_executable()));
        });
      });
  if (!instance && shell::SingleInstance::hand_off(instance_socket, opts->args)) return 0;

  register_all_commands(dispatcher);

  // The updater has no built-in source or key: both are application settings.
  shell::Updater updater([&app]() -> std::optional<shell::Updater::Config> {
    auto st = app.try_state<state::AppState>();
    if (!st || !st->db) return std::nullopt;
    auto guard = st->db->lock();
    shell::Updater::Config c;
    c.endpoint = store::get_setting(*guard, "updater_endpoint").value_or("");
    c.public_key_b64 = store::get_setting(*guard, "updater_public_key").value_or("");
    c.current_version = shell::app_version();
    c.target = own_executable();
    return c;
  });
  std::atomic<bool> restart{false};
  std::function<void(bool)> request_exit_from_page;
  shell::PluginHost plugins{app, updater, [&](bool again) {
                              restart = again;
                              if (request_exit_from_page) request_exit_from_page(again);
                            },
                            browser_tabs::url_refusal};
  plugins_ptr = &plugins;

  // 9: the watchdog watches from here on, set-up included.
  watchdog::Options watch;
  watch.folder = platform::app_log_dir();
  // Destroyed (stopped and joined) before the App whose strand it posts to.
  auto deadlock_watchdog = watchdog::start_deadlock_watchdog(app, watch);

  // 10: the event loop. The set-up step runs on the dispatcher strand before any call is
  // served there. This thread runs it, in the strand, and the loop's threads start as it
  // begins: handing it to a thread of theirs cost the start two wake-ups (theirs, then this
  // one's when it was done), each of which waits behind whatever else runs on a busy machine.
  // Until the step begins no other thread runs the loop, so only this one can take it.
  // This thread starts the first loop thread only, and that one the others (and joins them
  // when the loop ends): each start costs its starter a while, which the page's address
  // need not wait for.
  // Four loop threads on any machine: its handlers are short, and what blocks runs on the
  // blocking pool. More threads than the work keeps busy only means more of the hand-offs
  // between handlers wake a sleeping thread, and when the machine is busier than its cores
  // (agents streaming beside the window) every such wake waits for a CPU first: a small
  // call beside 20 streaming agents answered in half the time with four as with eight.
  constexpr unsigned n_threads = 4;
  std::vector<std::thread> threads;
  bool set_up = false;
  asio::post(app.main(), [&] {
    threads.emplace_back([&io, n_threads] {
      std::vector<std::thread> others;
      for (unsigned i = 1; i < n_threads; ++i) others.emplace_back([&io] { io.run(); });
      io.run();
      for (auto& t : others) t.join();
    });
    app_setup(app, *opts, own_executable(), guard, sealer ? &*sealer : nullptr);
    set_up = true;
  });
  while (!set_up) io.run_one();
  guard.reset();  // the application holds it from here on, as long as it lives

  bool windowed = !opts->headless && shell::display_available();
  std::promise<void> exit_requested;
  auto exit_future = exit_requested.get_future();
  std::once_flag exit_once;
  auto request_exit = [&] { std::call_once(exit_once, [&] { exit_requested.set_value(); }); };
  request_exit_from_page = [&](bool) {
    if (windowed) shell::quit_window();
    request_exit();
  };

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (windowed) shell::quit_window();
    request_exit();
  });

  if (windowed) {
    // Lets a browser test drive the windowed program (whose clipboard and child views need
    // the GTK window) from a second page; the address is printed only when asked for.
    if (const char* v = std::getenv("TARNWHEEL_PRINT_URL"); v && std::string_view(v) == "1")
      std::cout << server->url() << std::endl;
    // The window's size and maximised state are state of this machine's desktop, not data.
    std::filesystem::path window_state;
    if (auto state = platform::xdg_state_home()) window_state = *state / platform::kAppIdentifier / "window-state.ini";
    // The toolkit may write the environment as it starts.
    login_path.join();
    bool shown = shell::run_window(server->url(), [&app](dispatch::WindowControl& w) { app.set_window(&w); }, window_state);
    app.set_window(nullptr);
    if (!shown) {
      std::cerr << "Failed to setup app: the main window could not be created\n";
      std::_Exit(101);
    }
    request_exit();
  } else {
    std::cout << server->url() << std::endl;
  }
  exit_future.wait();

  on_exit_requested(app);
  deadlock_watchdog.reset();
  signals.cancel();
  server->stop();
  instance.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  if (restart) {
    std::vector<char*> again;
    for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
    again.push_back(nullptr);
    ::execv("/proc/self/exe", again.data());
    std::cerr << "[exit] restart failed: " << std::strerror(errno) << "\n";
  }
  return 0;
}

}  // namespace tw::app
