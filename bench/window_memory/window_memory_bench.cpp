// What the whole app costs in memory with its window open: the program and every process
// it started (WebKit's web and network processes, their sandbox helpers), each as PSS, so
// that shared libraries count once across them. Runs the real program under Xvfb, waits
// until the page has loaded and the total has stopped moving, and prints the processes and
// the total beside its target, with the anonymous memory (which, unlike PSS, does not depend
// on what else on the machine maps the same libraries) and the number of other processes
// that map WebKit's, and (where the kernel shows page frames) the total as if the app were
// alone on the machine: each page its processes have resident counted once. Then it has the
// window's page open each view and each frame dialog once (open_every_view.js, run through
// WebKit's remote inspector on a loopback port), lets the total settle again and prints it
// beside the target for that second figure.
//
// Each time it has settled it also measures what the idle window costs: the CPU time of those
// processes over a quiet spell, as a share of one core, with the load average beside it
// (target: under 0.1 % of a core). A first start has the tour open over the window, so the
// first figure includes the tour following its anchor.
//
// With "floor" last (or "floor=N"), it measures only the window at rest, beside its floor: N
// rounds (2 unless told) of the smallest WebKitGTK window there is (blank_window: about:blank in
// a view set up as the program's) and the program's window, one after the other, each started
// afresh, with where each process's memory lies (the shared objects by name, the anonymous
// memory), and the load at each start. What the floor takes, the installed WebKitGTK takes from
// any window; the rest is the program's.
//
// With "session" last, a working session follows: a Codex, an OpenCode and a Pi task open side
// by side and the terminal panel open with its shell, nothing running, measured the same way
// over at least 120 s (open_session.js).
//
// Usage: window_memory_bench [settle_seconds] [tasks] [idle_seconds] [session|floor[=N]] (defaults
// 30, 0 and 30:
//        the longest wait for the page to connect and the total to hold still; with tasks, the
//        one workspace the page opens on holds that many, all active in the last week, to see
//        what the front end's stores and lists cost; the quiet spell measured)
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "common/tasks.h"
#include "store/connection.h"
#include "store/workspaces.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

#ifndef TW_BENCH_FLOOR_PROGRAM
#define TW_BENCH_FLOOR_PROGRAM ""
#endif

constexpr double kTargetMb = 300.0;
constexpr double kRestTargetMb = 175.0;  // the window at rest, with 5,000 tasks
constexpr double kIdleTargetPercent = 0.1;

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, int out_fd, const char* err_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Every process below `root`, by its parent links in /proc.
std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (auto& [pid, pp] : parent)
      if (pp == out[i]) out.push_back(pid);
  return out;
}

struct Usage {
  std::string name;
  double pss_mb = 0, anon_mb = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, u.name);
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double kb;
  std::string unit;
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream in(line);
    if (!(in >> key >> kb)) continue;
    if (key == "Pss:") u.pss_mb = kb / 1024;
    if (key == "Pss_Anon:") u.anon_mb = kb / 1024;
  }
  return u;
}

double total_of(const std::vector<Usage>& all) {
  double t = 0;
  for (auto& u : all) t += u.pss_mb;
  return t;
}

std::string err_text(const std::string& err) {
  std::ifstream log(err);
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

// Settled: the page has connected, the total held within 1% over 3 s, and WebKit has had
// time to check its memory twice (it polls every 5 s).
std::vector<Usage> settle_and_measure(pid_t app, const std::string& err, int settle) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  std::vector<double> totals;
  std::vector<Usage> last;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    last.clear();
    for (pid_t pid : tree_of(app)) last.push_back(usage_of(pid));
    const bool connected = err_text(err).find("[shell] page connected") != std::string::npos;
    totals.push_back(total_of(last));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    bool still = totals.size() >= 7;
    for (size_t i = totals.size() >= 7 ? totals.size() - 7 : 0; still && i < totals.size(); ++i)
      still = std::abs(totals[i] - totals.back()) <= totals.back() * 0.01;
    if ((connected && still && secs >= 12) || secs >= settle) return last;
  }
}

// Processes outside the app that map WebKit's library: each takes a share of the pages the
// app's processes map from it, so the app's PSS falls as they come and rises as they go (by
// tens of MB on a machine shared with other windows); its anonymous memory does not.
int others_mapping_webkit(const std::vector<pid_t>& ours) {
  const std::set<pid_t> mine(ours.begin(), ours.end());
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0 || mine.count(pid)) continue;
      std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
      std::string line;
      while (std::getline(maps, line))
        if (line.find("libwebkit2gtk") != std::string::npos) {
          ++n;
          break;
        }
    }
    closedir(d);
  }
  return n;
}

// What the app's PSS would be with nothing else on the machine sharing its pages: the distinct
// physical pages its processes have resident, each counted once. 0 when the kernel hides page
// frame numbers (they need CAP_SYS_ADMIN).
double alone_mb(const std::vector<pid_t>& ours) {
  std::unordered_set<uint64_t> frames;
  for (pid_t pid : ours) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const int pagemap = open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;
    std::ifstream smaps(dir + "/smaps");
    std::string line;
    uint64_t from = 0, to = 0;
    std::vector<uint64_t> entries;
    while (std::getline(smaps, line)) {
      if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &from, &to) == 2) continue;
      // Only the mappings with resident pages are read: the JavaScript engine reserves tens of
      // GB it never touches.
      if (line.rfind("Rss:", 0) != 0 || std::atol(line.c_str() + 4) == 0) continue;
      entries.resize((to - from) / 4096);
      const ssize_t got =
          pread(pagemap, entries.data(), entries.size() * 8, static_cast<off_t>(from / 4096 * 8));
      for (ssize_t i = 0; i < got / 8; ++i)
        if ((entries[i] >> 63) & 1 && (entries[i] & ((1ULL << 55) - 1)) != 0)
          frames.insert(entries[i] & ((1ULL << 55) - 1));
    }
    close(pagemap);
  }
  return static_cast<double>(frames.size()) * 4096 / (1024 * 1024);
}

double print_usage(const char* title, int tasks, const std::vector<Usage>& all, int others,
                   const std::vector<pid_t>& ours) {
  std::printf("window memory under Xvfb (PSS, MB), %d tasks in the workspace, %s:\n", tasks, title);
  double anon = 0;
  for (auto& u : all) {
    anon += u.anon_mb;
    if (u.pss_mb > 0) std::printf("  %-22s %7.1f   (anonymous %6.1f)\n", u.name.c_str(), u.pss_mb, u.anon_mb);
  }
  const double total = total_of(all);
  std::printf(
      "total %.1f MB (anonymous %.1f MB; %d other processes on the machine map WebKit's library)\n",
      total, anon, others);
  if (const double alone = alone_mb(ours); alone > 0)
    std::printf("as if alone on the machine (each resident page once): %.1f MB\n", alone);
  return total;
}

// CPU seconds of one process, 0 when it is gone: the run time the scheduler counted for each of
// its threads (nanoseconds in schedstat, where the clock-tick counts of stat would round a
// quiet minute to a few ticks).
double cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

double loadavg() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

// The share of one core the app's processes use over `seconds` of nobody touching it, each
// process and the total; answers the total.
double measure_idle(pid_t app, int seconds, const char* title) {
  std::map<pid_t, std::pair<std::string, double>> before;
  for (pid_t pid : tree_of(app)) before[pid] = {usage_of(pid).name, cpu_seconds(pid)};
  const double load_before = loadavg();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double total = 0;
  std::printf("idle window, %s: CPU over %d s (load %.2f at start, %.2f at end):\n", title, seconds, load_before, loadavg());
  for (auto& [pid, was] : before) {
    const double used = cpu_seconds(pid) - was.second;
    if (used < 0) continue;
    total += used;
    if (used > 0) std::printf("  %-22s %7.3f %% of a core\n", was.first.c_str(), 100.0 * used / seconds);
  }
  const double percent = 100.0 * total / seconds;
  std::printf("idle total %.3f %% of a core (target < %.1f %%: %s)\n", percent, kIdleTargetPercent,
              percent < kIdleTargetPercent ? "met" : "NOT met");
  return percent;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free loopback port");
  close(fd);
  return ntohs(a.sin_port);
}

// Runs `script` (an expression whose promise ends in a text) in the window's page through
// WebKit's remote inspector, and answers that text.
std::string run_in_page(int port, const std::string& script) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  using nlohmann::json;
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  const auto where = resolver.resolve("127.0.0.1", std::to_string(port));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The page's socket path, from the inspector's list of targets.
  std::string path;
  for (int tries = 0; path.empty(); ++tries) {
    if (tries == 60) throw std::runtime_error("the remote inspector listed no page");
    try {
      beast::tcp_stream http_stream(io);
      http_stream.expires_after(std::chrono::seconds(10));
      http_stream.connect(where);
      http::request<http::empty_body> req(http::verb::get, "/", 11);
      req.set(http::field::host, host);
      http::write(http_stream, req);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(http_stream, buf, res);
      std::smatch m;
      if (std::regex_search(res.body(), m, std::regex("/socket/[0-9]+/[0-9]+/WebPage"))) path = m.str();
    } catch (const std::exception&) {
    }
    if (path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  beast::websocket::stream<tcp::socket> ws(io);
  boost::asio::connect(ws.next_layer(), where);
  timeval limit{300, 0};
  setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ws.handshake(host, path);
  ws.text(true);
  beast::flat_buffer buf;
  auto next = [&] {
    buf.clear();
    ws.read(buf);
    return json::parse(beast::buffers_to_string(buf.data()));
  };
  std::string target;
  while (target.empty()) {
    json m = next();
    if (m.value("method", "") == "Target.targetCreated") target = m["params"]["targetInfo"].value("targetId", "");
  }
  // WebKit's Runtime.evaluate answers the promise itself; Runtime.awaitPromise waits for it.
  auto call = [&](int id, const std::string& method, json params) {
    json inner = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    json outer = {{"id", id}, {"method", "Target.sendMessageToTarget"}, {"params", {{"targetId", target}, {"message", inner.dump()}}}};
    ws.write(boost::asio::buffer(outer.dump()));
    for (;;) {
      json m = next();
      if (m.value("method", "") != "Target.dispatchMessageFromTarget") continue;
      json r = json::parse(m["params"].value("message", "{}"));
      if (r.value("id", 0) != id) continue;
      if (r.contains("error")) throw std::runtime_error("the page refused " + method + ": " + r["error"].dump());
      if (r["result"].value("wasThrown", false)) throw std::runtime_error("the script failed in the page: " + r["result"].dump());
      return r["result"]["result"];
    }
  };
  const json promise = call(1, "Runtime.evaluate", {{"expression", script}});
  const json value = call(2, "Runtime.awaitPromise", {{"promiseObjectId", promise.value("objectId", "")}, {"returnByValue", true}});
  ws.close(beast::websocket::close_code::normal);
  if (!value.contains("value") || !value["value"].is_string()) throw std::runtime_error("the script answered " + value.dump());
  return value["value"].get<std::string>();
}

std::string read_text(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where each process's PSS lies, from its smaps: the shared objects by name (WebKit's speech
// library's many voices as one), and the anonymous memory (the heaps, the engine's and GTK's
// own maps); each process's shares of 1 MB or more, largest first.
void print_mappings(const std::vector<pid_t>& ours) {
  for (pid_t pid : ours) {
    std::map<std::string, double> kb;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, name;
    while (std::getline(smaps, line)) {
      if (line.empty()) continue;
      const auto colon = line.find(':');
      const bool header =
          std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < colon;
      if (header) {
        std::istringstream in(line);
        std::string range, perms, offset, dev, inode;
        in >> range >> perms >> offset >> dev >> inode;
        name.clear();
        std::getline(in >> std::ws, name);
        if (name.empty() || name[0] == '[') name = name == "[stack]" ? "stack" : "anonymous";
        name = fs::path(name).filename().string();
        if (const auto so = name.find(".so"); so != std::string::npos) name.erase(so);
        if (name.rfind("libflite", 0) == 0) name = "libflite*";
        continue;
      }
      if (line.rfind("Pss:", 0) == 0) kb[name] += std::atof(line.c_str() + 4);
    }
    std::vector<std::pair<double, std::string>> big;
    for (auto& [n, k] : kb)
      if (k >= 1024) big.push_back({k / 1024, n});
    if (big.empty()) continue;
    std::sort(big.rbegin(), big.rend());
    std::printf("  %-15s", usage_of(pid).name.c_str());
    for (auto& [mb, n] : big) std::printf(" %s %.1f", n.c_str(), mb);
    std::printf("\n");
  }
}

// A window's own folders under `dir` (home, data, config, state and runtime), as a fresh
// desktop session gives it; its standard error goes to `dir`/stderr.txt.
void make_folders(const fs::path& dir) {
  for (const char* sub : {"home", "data", "config", "state", "run"})
    fs::create_directories(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all);
}

// The machine's environment, with the window's own display, home and XDG folders under `dir`,
// and WebKit's remote inspector on `inspector`.
std::vector<std::string> window_env(const std::string& display, const fs::path& dir,
                                    int inspector) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" ||
        name.rfind("XDG_", 0) == 0)
      continue;
    out.push_back(kv);
  }
  for (std::string kv :
       {"DISPLAY=:" + display, "HOME=" + (dir / "home").string(),
        "XDG_DATA_HOME=" + (dir / "data").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
        "XDG_STATE_HOME=" + (dir / "state").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(inspector)})
    out.push_back(kv);
  return out;
}

// Ends a window started under dbus-run-session: the window first (the bus session ends with
// it), then the session, then whatever of the session outlived it: its bus and the
// accessibility bus GTK had it start are left to init when the session is ended from outside.
void end_window(pid_t app, const std::string& window_name) {
  std::vector<pid_t> started = app > 0 ? tree_of(app) : std::vector<pid_t>{};
  for (pid_t pid : started)
    if (usage_of(pid).name == window_name) kill(pid, SIGTERM);
  end(app);
  for (pid_t pid : started)
    if (pid != app) kill(pid, SIGTERM);
}

struct Rest {
  double pss_mb, anon_mb, alone_mb;
};

// One window started afresh in `dir` (the floor, or the program's), settled and measured at
// rest, with where each process's memory lies, then ended.
Rest measure_round(int round, bool is_floor, int settle, int tasks, const fs::path& dir,
                   const std::string& display, double load) {
  const char* program = std::getenv("TW_WINDOW_PROGRAM");
  const std::string shown = is_floor              ? TW_BENCH_FLOOR_PROGRAM
                            : program && *program ? program
                                                  : TW_BENCH_PROGRAM;
  const std::string err = (dir / "stderr.txt").string();
  const pid_t app = spawn({"dbus-run-session", "--", shown}, window_env(display, dir, free_port()),
                          -1, err.c_str());
  const std::vector<Usage> usage = settle_and_measure(app, err, settle);
  const std::vector<pid_t> ours = tree_of(app);
  const char* name = is_floor ? "blank_window" : "tarnwheel";
  // Without its web process a window would measure small: WebKit ends it when it cannot start.
  if (std::none_of(usage.begin(), usage.end(),
                   [](const Usage& u) { return u.name == "WebKitWebProces"; })) {
    end_window(app, name);
    throw std::runtime_error(shown + " showed its page without a web process:\n" + err_text(err));
  }
  char title[96];
  std::snprintf(title, sizeof title, "round %d, %s (load %.2f)", round,
                is_floor ? "the floor: a blank WebKitGTK window" : "the program's window at rest",
                load);
  Rest rest{print_usage(title, is_floor ? 0 : tasks, usage, others_mapping_webkit(ours), ours), 0,
            alone_mb(ours)};
  for (const auto& u : usage) rest.anon_mb += u.anon_mb;
  print_mappings(ours);
  end_window(app, name);
  return rest;
}

// The floor beside the program, `rounds` times one after the other: the smallest WebKitGTK
// window there is (blank_window, about:blank, set up as the program's) and the program's window
// with the tasks in `root`/data, each started afresh in folders of its own. Answers 3 when the
// program's window is over the target in any round.
int floor_rounds(int rounds, int settle, int tasks, const fs::path& root,
                 const std::string& display) {
  if (std::string(TW_BENCH_FLOOR_PROGRAM).empty())
    throw std::runtime_error("built without the window: no floor");
  std::vector<double> loads, pss[2], anon[2], alone[2];  // [0] the floor, [1] the window
  for (int r = 0; r < rounds; ++r)
    for (const bool is_floor : {true, false}) {
      const fs::path dir =
          root / ("round-" + std::to_string(r) + (is_floor ? "-floor" : "-window"));
      make_folders(dir);
      // The same folders as the program's window gets: a fresh start's, with the tasks.
      if (!is_floor) fs::copy(root / "data", dir / "data", fs::copy_options::recursive);
      loads.push_back(loadavg());
      const Rest rest = measure_round(r + 1, is_floor, settle, tasks, dir, display, loads.back());
      pss[!is_floor].push_back(rest.pss_mb);
      anon[!is_floor].push_back(rest.anon_mb);
      alone[!is_floor].push_back(rest.alone_mb);
    }
  auto range = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[32];
    std::snprintf(text, sizeof text, "%.1f–%.1f", v.front(), v.back());
    return std::string(text);
  };
  const double worst = *std::max_element(pss[1].begin(), pss[1].end());
  // PSS moves with what else maps the same libraries; as if alone and anonymous it does not.
  std::printf("at rest, %d rounds alternating (load %s): the window with %d tasks %s MB PSS ",
              rounds, range(loads).c_str(), tasks, range(pss[1]).c_str());
  std::printf("(as if alone %s, anonymous %s), the floor %s MB (as if alone %s, anonymous %s); ",
              range(alone[1]).c_str(), range(anon[1]).c_str(), range(pss[0]).c_str(),
              range(alone[0]).c_str(), range(anon[0]).c_str());
  std::printf("target < %.0f MB: %s\n", kRestTargetMb, worst < kRestTargetMb ? "met" : "NOT met");
  return worst < kRestTargetMb ? 0 : 3;
}
// The program's window with `tasks`: at rest, then after each view and dialog was opened once,
// then (with `session_tasks`) a working session left alone; answers the run's code. `app` is
// the window's session, for the caller to end.
int measure_window(int settle, int tasks, int idle_seconds,
                   const std::vector<int64_t>& session_tasks, const fs::path& root,
                   const std::string& err, const std::string& display, pid_t& app) {
  const bool session = !session_tasks.empty();
  int code = 0;
  const int inspector = free_port();
  // Under a session bus of its own, as on a desktop: without one GTK's first bus call
  // autolaunches one and can wait on it for good.
  // TW_WINDOW_PROGRAM runs another build of the program (an earlier one, in the same run).
  const char* program = std::getenv("TW_WINDOW_PROGRAM");
  app = spawn({"dbus-run-session", "--", program && *program ? program : TW_BENCH_PROGRAM},
              window_env(display, root, inspector), -1, err.c_str());

  // The tree is read once the page has settled: its web processes do not exist before.
  std::vector<Usage> rest_usage = settle_and_measure(app, err, settle);
  const double at_rest =
      print_usage("at rest", tasks, rest_usage, others_mapping_webkit(tree_of(app)), tree_of(app));
  std::printf("at rest, target < %.0f MB: %s\n", kRestTargetMb,
              at_rest < kRestTargetMb ? "met" : "NOT met");
  const double idle_at_rest = measure_idle(app, idle_seconds, "at rest with the tour open");
  const std::string script = read_text(TW_BENCH_VIEWS_SCRIPT);
  const nlohmann::json walked = nlohmann::json::parse(run_in_page(inspector, script));
  std::printf("opened:");
  for (const auto& name : walked["opened"]) std::printf(" [%s]", name.get<std::string>().c_str());
  std::printf("\n");
  std::vector<Usage> walked_usage = settle_and_measure(app, err, settle);
  const double total = print_usage("after each view and dialog was opened once", tasks,
                                   walked_usage, others_mapping_webkit(tree_of(app)), tree_of(app));
  std::printf("target < %.0f MB: %s\n", kTargetMb, total < kTargetMb ? "met" : "NOT met");
  const double idle_after = measure_idle(app, idle_seconds, "after every view was opened");
  double idle_session = 0;
  if (session) {
    std::string ids;
    for (int64_t id : session_tasks) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    const nlohmann::json opened = nlohmann::json::parse(run_in_page(
        inspector, "const SESSION_TASKS = [" + ids + "];\n" + read_text(TW_BENCH_SESSION_SCRIPT)));
    std::printf("working session: tasks shown %s, terminal %s\n", opened["shown"].dump().c_str(),
                opened["terminal"].get<bool>() ? "open" : "NOT open");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    idle_session = measure_idle(app, std::max(idle_seconds, 120), "a working session left alone");
  }
  if (!walked["missing"].empty()) {
    std::printf("not found, so not opened: %s\n", walked["missing"].dump().c_str());
    code = 2;
  } else if (total >= kTargetMb) {
    code = 3;
  } else if (idle_at_rest >= kIdleTargetPercent || idle_after >= kIdleTargetPercent ||
             idle_session >= kIdleTargetPercent) {
    code = 4;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int settle = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  const int tasks = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  const int idle_seconds = argc > 3 ? std::max(5, std::atoi(argv[3])) : 30;
  const std::string mode = argc > 4 ? argv[4] : "";
  const bool session = mode == "session";
  // "floor" or "floor=N": N rounds (2 unless told) of the floor beside the window at rest.
  const int floor = mode.rfind("floor", 0) == 0
                        ? std::max(1, mode.size() > 6 ? std::atoi(mode.c_str() + 6) : 2)
                        : 0;
  std::vector<int64_t> session_tasks;
  char tmpl[] = "/tmp/tw-window-memory-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  make_folders(root);
  const std::string err = (root / "stderr.txt").string();
  if (tasks > 0 || session) {
    const fs::path data = root / "data/com.tarnwheel.desktop";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    fs::create_directories(root / "home/project");
    // Nothing sealed is written here, so the store's sealer is never asked.
    tw::store::Sealer plain{[](std::string_view s) { return std::string(s); },
                            [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
    auto h = tw::store::StoreHandle::open(data / "tarnwheel.db", {plain, {}});
    auto c = h.lock();
    int64_t ws = tw::store::upsert_workspace(*c, "project", (root / "home/project").string(), false).id;
    tw::bench::fill(*c, ws, tasks);
    if (session) {
      using namespace tw::store;
      for (CliKind kind : {CliKind::kCodex, CliKind::kOpencode, CliKind::kPi})
        session_tasks.push_back(insert_task(*c, ws, "session", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                                            kind, std::nullopt, std::nullopt).id);
    }
    // Active in the last six days, so that the page's archive sweep at start-up keeps them
    // all listed: the window's worst case.
    sqlite3_exec(c->db(),
                 "UPDATE tasks SET last_activity_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', "
                 "unixepoch() - (id * 7919) % 518400, 'unixepoch')",
                 nullptr, nullptr, nullptr);
  }
  pid_t xvfb = -1, app = -1;
  int code = 0;
  try {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
                 env, -1, err.c_str());
    close(fds[1]);
    // Xvfb writes the number and its newline apart: the pipe stays open for the whole line,
    // or Xvfb dies of the closed pipe when a busy machine lets the two writes drift apart.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (number.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0 &&
           read(fds[0], &c, 1) == 1)
      number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    const std::string display = std::to_string(std::atoi(number.c_str()));

    code = floor > 0 ? floor_rounds(floor, settle, tasks, root, display)
                     : measure_window(settle, tasks, idle_seconds, session_tasks, root, err,
                                      display, app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_memory_bench: %s\n", e.what());
    code = 1;
  }
  end_window(app, "tarnwheel");
  end(xvfb);
  // The program's last files may still be going as the folder is removed.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return code;
}
