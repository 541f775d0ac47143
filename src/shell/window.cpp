// Loads the window module (window_module.h) when a window is wanted. The module's image is
// part of the program; it is handed to the dynamic loader through an anonymous file, so
// nothing is written to disk and the module always matches the program that carries it.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/core.h"
#include "platform/process.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "shell/window_module.h"

#ifdef TW_HAVE_WINDOW
extern "C" {
// Placed by the build around the module's bytes (window_module_image.cpp).
extern const unsigned char tw_window_module_image[] __attribute__((visibility("hidden")));
extern const unsigned char tw_window_module_image_end[] __attribute__((visibility("hidden")));
}
#endif

namespace tw::shell {

namespace {

struct Loaded {
  window_module::RunFn run = nullptr;
  window_module::QuitFn quit = nullptr;
};

std::mutex g_mutex;
Loaded g_module;        // under g_mutex; loaded once and never unloaded (GTK cannot be)
bool g_tried = false;   // under g_mutex
bool g_quit_asked = false;  // under g_mutex: a quit that came before the module was there

// What prepare_window_environment changed, with what each variable read before; each was
// set while the process had one thread, so putting it back only swaps a value in place.
struct EnvChange {
  const char* name;
  std::string before;  // the value to put back
};
std::vector<EnvChange> g_env_changes;  // written before the threads start, then by the window thread

#ifdef TW_HAVE_WINDOW
Loaded load_module() {
  const size_t size = static_cast<size_t>(tw_window_module_image_end - tw_window_module_image);
  // Where the system seals anonymous files against execution by default, the file has to
  // ask to be executable; kernels older than that flag refuse it and need no asking.
  constexpr unsigned kExec = 0x0010U;  // MFD_EXEC, newer than these headers
  int fd = memfd_create("tarnwheel-window", MFD_CLOEXEC | kExec);
  if (fd < 0 && errno == EINVAL) fd = memfd_create("tarnwheel-window", MFD_CLOEXEC);
  if (fd < 0) {
    log_line("[window]", std::string("cannot load the window: memfd_create: ") + std::strerror(errno));
    return {};
  }
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, tw_window_module_image + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_line("[window]", std::string("cannot load the window: ") + std::strerror(errno));
      ::close(fd);
      return {};
    }
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the loader keeps its own mapping
  if (!handle) {
    const char* why = dlerror();
    log_line("[window]", std::string("cannot load the window: ") + (why ? why : "dlopen failed"));
    return {};
  }
  Loaded m;
  m.run = reinterpret_cast<window_module::RunFn>(dlsym(handle, window_module::kRunSymbol));
  m.quit = reinterpret_cast<window_module::QuitFn>(dlsym(handle, window_module::kQuitSymbol));
  if (!m.run || !m.quit) {
    log_line("[window]", "cannot load the window: the module lacks its entry points");
    return {};
  }
  return m;
}
#else
Loaded load_module() { return {}; }
#endif

// Why WebKit's sandbox cannot start here; none when it can. WebKit starts each web process,
// and a D-Bus proxy beside it, through bubblewrap at paths fixed when it was built, and
// when either tool is missing or bubblewrap cannot make its namespaces (user namespaces
// refused, /proc not mountable) it aborts the whole program at the first page. The same
// tools run once in the same kinds of namespaces say so beforehand, in some 50 ms.
std::optional<std::string> web_sandbox_problem() {
  platform::SpawnOptions o;
  o.program = "/usr/bin/bwrap";
  o.args = {"--ro-bind", "/",  "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all", "--die-with-parent",
            "--",        "/usr/bin/xdg-dbus-proxy", "--version"};
  o.out = platform::Stdio::kNull;
  try {
    auto run = platform::run_to_completion(std::move(o), std::chrono::seconds(5));
    if (run.timed_out) return std::string("bubblewrap did not finish within 5 s");
    if (run.status.success()) return std::nullopt;
    std::string why = run.err;
    while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
    if (const auto nl = why.rfind('\n'); nl != std::string::npos) why.erase(0, nl + 1);
    if (why.empty()) {
      why = run.status.code ? "bubblewrap exited with status " + std::to_string(*run.status.code)
                            : "bubblewrap ended by signal " + std::to_string(run.status.signal.value_or(0));
    }
    return why;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void restore_window_environment() {
  for (const auto& change : g_env_changes) ::setenv(change.name, change.before.c_str(), 1);
  g_env_changes.clear();
}

}  // namespace

void prepare_window_environment() {
  // GDK would open a GLX context at display start only to offer GL areas, which the window
  // has none of. An empty GDK_GL asks for nothing, as if it were unset.
  // WebKit's side of the view opens an EGL display for buffers the web process shares over
  // the GPU; a page drawn in software hands over plain memory instead. Without a vendor to
  // load, no GL driver is mapped here: Mesa's software one and the LLVM it links cost this
  // process a quarter of its memory. The web process needs EGL, so the folders go back to
  // the loader's own before it starts.
  struct Wanted {
    const char* name;
    const char* value;
    const char* neutral;  // what an unset variable is given back: the same meaning
  };
  static constexpr Wanted kWanted[] = {
      {"GDK_GL", "disable", ""},
      {"__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent", "/etc/glvnd/egl_vendor.d:/usr/share/glvnd/egl_vendor.d"},
  };
  // A vendor named by file wins over the folders: then there is nothing to keep away.
  if (std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") != nullptr) return;
  for (const auto& w : kWanted) {
    const char* had = std::getenv(w.name);
    if (::setenv(w.name, w.value, 1) != 0) continue;
    g_env_changes.push_back({w.name, had ? std::string(had) : std::string(w.neutral)});
  }
}

bool run_window(const std::string& url, std::function<void(dispatch::WindowControl&)> on_ready,
                const std::filesystem::path& state_file) {
  // Whichever way the window ends, children started from here on get the environment
  // they would have had (a view that was made has put it back already).
  struct Restore {
    ~Restore() { restore_window_environment(); }
  } restore;
  if (!display_available()) return false;
  Loaded m;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tried) {
      g_tried = true;
      g_module = load_module();
    }
    m = g_module;
    if (!m.run) return false;
    // Queued for the loop the run is about to start, as a quit always was.
    if (g_quit_asked) m.quit();
    g_quit_asked = false;
  }
  window_module::Host host;
  host.url = url;
  // The host only views the logo: its bytes live here, for as long as the window runs.
  std::string logo_png;
  if (auto logo = find_asset("/logo.png", true)) logo_png = std::move(logo->plain);
  host.logo_png = logo_png;
  host.log = &log_line;
  host.on_ready = std::move(on_ready);
  host.on_view_made = &restore_window_environment;
  host.state_file = state_file.string();
  host.web_sandbox_problem = web_sandbox_problem();
  if (host.web_sandbox_problem) {
    log_line("[window]", "WebKit's sandbox cannot start, web pages run without it: " + *host.web_sandbox_problem);
  }
  return m.run(host);
}

void quit_window() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_module.quit) g_module.quit();
  else g_quit_asked = true;
}

}  // namespace tw::shell
