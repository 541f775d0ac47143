// Times what a user waits for when TarnWheel starts headless: from the spawn to the page
// URL on standard output, and on to the answer of the first command over the WebSocket
// (the URL must be usable the moment it is printed). Two data folders: one that has been
// used (a store with thousands of tasks, made by an earlier start), and a fresh one for
// each run. The anchor is the time to start and reap /bin/true in the same run. The first
// answer is checked, not only timed; on a fresh folder the bench also times how long after
// the URL the example workspace (whose repository is made after the URL) is answered.
//
// The target is 30 ms to the URL on a quiet machine. With --busy every processor runs a
// spinning process of the bench's own while the starts are timed (the anchor too), as on a
// machine that is building; the target there is 50 ms.
//
// With --vs=PATH another build of the program (the one before a change) is started in turn
// with this one in every run, on the same used folder and on fresh folders of its own.
//
// Usage: startup_bench [runs] [tasks] [--busy] [--program=PATH] [--vs=PATH]   (defaults 30, 5000)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "common/measure.h"
#include "common/tasks.h"
#include "store/connection.h"
#include "store/workspaces.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tw::bench::ms_since;

namespace {

constexpr double kQuietTargetMs = 30.0;
constexpr double kBusyTargetMs = 50.0;
double g_target_ms = kQuietTargetMs;

// One spinning process per processor, ended (by pid) when it goes.
class BusyCores {
 public:
  BusyCores() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

struct Folders {
  fs::path root;
  std::vector<std::string> env;  // NAME=value lines replacing the inherited ones
};

// Every folder the program reads or writes, under `root`; the single-instance socket too,
// so a TarnWheel the user has open does not take the launch.
Folders folders_under(const fs::path& root) {
  Folders f{root, {}};
  for (const char* sub : {"home", "data", "config", "state", "run"}) fs::create_directories(root / sub);
  fs::permissions(root / "run", fs::perms::owner_all);
  f.env = {"HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / "data").string(),
           "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_STATE_HOME=" + (root / "state").string(),
           "XDG_RUNTIME_DIR=" + (root / "run").string()};
  return f;
}

std::vector<std::string> environment_for(const Folders& f, const std::vector<std::string>& extra) {
  std::set<std::string> replaced;
  for (const auto* list : {&f.env, &extra})
    for (const auto& kv : *list) replaced.insert(kv.substr(0, kv.find('=')));
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (!replaced.count(kv.substr(0, kv.find('=')))) out.push_back(kv);
  }
  for (const auto* list : {&f.env, &extra}) out.insert(out.end(), list->begin(), list->end());
  return out;
}

struct Start {
  pid_t pid = -1;
  double url_ms = 0;     // spawn to the URL's line end
  double answer_ms = 0;  // URL to the first command's answer
  double example_ms = 0;  // URL to the example workspace's path (a fresh folder's seeding)
  uint16_t port = 0;
  std::string token;
  std::string err_path;
  Clock::time_point url_at;
};

// One call on a fresh connection; its answer's "ok" value, or an exception.
nlohmann::json call_once(const Start& s, const std::string& cmd) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.port});
  const std::string host = "127.0.0.1:" + std::to_string(s.port);
  ws.set_option(websocket::stream_base::decorator(
      [host](websocket::request_type& req) { req.set(boost::beast::http::field::origin, "http://" + host); }));
  ws.handshake(host, "/ipc?token=" + s.token);
  ws.text(true);
  ws.write(asio::buffer(R"({"id":1,"cmd":")" + cmd + R"(","args":{}})"));
  for (;;) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    std::string m = boost::beast::buffers_to_string(buffer.data());
    if (m.rfind("{\"id\":1,", 0) != 0) continue;
    auto answer = nlohmann::json::parse(m);
    if (!answer.contains("ok")) throw std::runtime_error(cmd + " failed: " + m);
    ws.close(websocket::close_code::normal);
    return answer["ok"];
  }
}

// What a user waits for (the workspace list) must also be what the store holds: the
// bench's workspace in a used folder, none in a fresh one (the example is not a row).
void check_workspaces(const nlohmann::json& listed, bool fresh) {
  bool ok = listed.is_array() && (fresh ? listed.empty() : listed.size() == 1 && listed[0].value("name", "") == "bench");
  if (!ok) throw std::runtime_error(std::string("list_workspaces answered wrongly for a ") +
                                    (fresh ? "fresh" : "used") + " folder: " + listed.dump());
}

enum class Ask { kNothing, kWorkspacesOfUsed, kWorkspacesOfFresh };

// Starts the program, reads its first line and asks it one question.
std::string g_program = TW_BENCH_PROGRAM;

Start start_program(const Folders& f, const std::vector<std::string>& extra_env, Ask ask,
                    const std::string& program = g_program) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Start s;
  s.err_path = (f.root / "stderr.txt").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, s.err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--headless"), nullptr};
  auto env_text = environment_for(f, extra_env);
  std::vector<char*> envp;
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  const auto t0 = Clock::now();
  int rc = posix_spawn(&s.pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  std::string first;
  char buf[512];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    first.append(buf, static_cast<size_t>(n));
    if (first.find('\n') != std::string::npos) break;
  }
  s.url_ms = ms_since(t0);
  s.url_at = Clock::now();
  close(out[0]);
  static const std::regex url(R"(^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)");
  std::smatch m;
  if (!std::regex_search(first, m, url)) throw std::runtime_error("the program printed no URL: " + first);
  s.port = static_cast<uint16_t>(std::stoi(m[1]));
  s.token = m[2];
  if (ask != Ask::kNothing) {
    const auto t1 = Clock::now();
    auto listed = call_once(s, "list_workspaces");
    s.answer_ms = ms_since(t1);
    check_workspaces(listed, ask == Ask::kWorkspacesOfFresh);
  }
  return s;
}

void stop_program(const Start& s) {
  if (s.pid <= 0) return;
  kill(s.pid, SIGTERM);
  int status = 0;
  waitpid(s.pid, &status, 0);
}

double true_ms() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
  int status = 0;
  waitpid(pid, &status, 0);
  return ms_since(t0);
}

struct Stats {
  double median, p90, best;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.front()};
}

// The dynamic loader's own account of a start: its time and its relocations.
std::string loader_statistics(const Folders& f) {
  std::string log = (f.root / "ld-stats").string();
  Start s = start_program(f, {"LD_DEBUG=statistics", "LD_DEBUG_OUTPUT=" + log}, Ask::kNothing);
  stop_program(s);
  // One file per process, named by its pid; the program's own is the one wanted (its
  // children write theirs too).
  std::string text;
  {
    std::ifstream in(log + "." + std::to_string(s.pid));
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  for (auto& e : fs::directory_iterator(f.root))
    if (e.path().filename().string().rfind("ld-stats", 0) == 0) fs::remove(e.path());
  std::string out;
  std::smatch m;
  static const std::regex total(R"(total startup time in dynamic loader:\s+([0-9,]+) cycles)");
  static const std::regex relocs(R"(number of relocations:\s+(\d+))");
  static const std::regex objects(R"(number of relocations from cache:\s+(\d+))");
  if (std::regex_search(text, m, relocs)) out += "relocations " + m[1].str();
  if (std::regex_search(text, m, objects)) out += ", from cache " + m[1].str();
  if (std::regex_search(text, m, total)) out += ", loader cycles " + m[1].str();
  return out;
}

// Shared objects the running program has mapped.
size_t mapped_libraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return libs.size();
}

void report(const char* name, const std::vector<double>& url, const std::vector<double>& answer, double anchor) {
  Stats u = stats(url), a = stats(answer);
  std::printf("%-9s to URL median %6.1f ms  p90 %6.1f  best %6.1f   URL->first answer median %5.2f ms   "
              "%5.1fx /bin/true   target < %.0f ms: %s\n",
              name, u.median, u.p90, u.best, a.median, u.median / anchor, g_target_ms,
              u.median < g_target_ms ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> numbers;
  bool busy = false;
  std::string other;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--busy") busy = true;
    else if (a.starts_with("--program=")) g_program = std::string(a.substr(10));
    else if (a.starts_with("--vs=")) other = std::string(a.substr(5));
    else numbers.push_back(argv[i]);
  }
  const int runs = numbers.size() > 0 ? std::max(3, std::atoi(numbers[0].c_str())) : 30;
  const int tasks = numbers.size() > 1 ? std::max(0, std::atoi(numbers[1].c_str())) : 5000;
  if (busy) g_target_ms = kBusyTargetMs;
  char tmpl[] = "/tmp/tw-startup-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  int code = 0;
  try {
    // An existing folder: a first start makes the store, then it is filled as a long-used one.
    Folders used = folders_under(root / "used");
    stop_program(start_program(used, {}, Ask::kNothing));
    {
      const fs::path db = root / "used/data/com.tarnwheel.desktop/tarnwheel.db";
      // Nothing sealed is written here, so the store's sealer is never asked.
      tw::store::Sealer plain{[](std::string_view s) { return std::string(s); },
                              [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
      auto h = tw::store::StoreHandle::open(db, {plain, {}});
      auto c = h.lock();
      int64_t ws = tw::store::upsert_workspace(*c, "bench", (root / "used/home").string(), true).id;
      tw::bench::fill(*c, ws, tasks);
    }
    stop_program(start_program(used, {}, Ask::kWorkspacesOfUsed));  // warm the page cache as a user's machine is

    std::vector<double> anchor, used_url, used_answer, fresh_url, fresh_answer, fresh_example;
    std::vector<double> vs_used_url, vs_used_answer, vs_fresh_url, vs_fresh_answer;
    const std::string load_before = tw::bench::load_average();
    std::optional<BusyCores> spinning;
    if (busy) spinning.emplace();
    for (int i = 0; i < runs; ++i) {
      anchor.push_back(true_ms());
      Start s = start_program(used, {}, Ask::kWorkspacesOfUsed);
      used_url.push_back(s.url_ms);
      used_answer.push_back(s.answer_ms);
      stop_program(s);

      Folders fresh = folders_under(root / ("fresh-" + std::to_string(i)));
      Start f = start_program(fresh, {}, Ask::kWorkspacesOfFresh);
      fresh_url.push_back(f.url_ms);
      fresh_answer.push_back(f.answer_ms);
      // The example workspace is finished after the URL; its path is answered once it is.
      auto example = call_once(f, "get_example_workspace_path");
      fresh_example.push_back(ms_since(f.url_at));
      const fs::path expected = fresh.root / "data/com.tarnwheel.desktop/ExampleWorkspace";
      if (example != expected.string() || !fs::exists(expected / ".git"))
        throw std::runtime_error("the example workspace is not ready: " + example.dump());
      stop_program(f);
      fs::remove_all(fresh.root);

      if (!other.empty()) {
        Start vs = start_program(used, {}, Ask::kWorkspacesOfUsed, other);
        vs_used_url.push_back(vs.url_ms);
        vs_used_answer.push_back(vs.answer_ms);
        stop_program(vs);
        Folders vs_fresh = folders_under(root / ("vs-fresh-" + std::to_string(i)));
        Start vf = start_program(vs_fresh, {}, Ask::kWorkspacesOfFresh, other);
        vs_fresh_url.push_back(vf.url_ms);
        vs_fresh_answer.push_back(vf.answer_ms);
        stop_program(vf);
        fs::remove_all(vs_fresh.root);
      }
    }
    const std::string load_after = tw::bench::load_average();
    const size_t spinners = spinning ? spinning->count() : 0;
    spinning.reset();
    Start probe = start_program(used, {}, Ask::kNothing);
    size_t libs = mapped_libraries(probe.pid);
    stop_program(probe);

    const double a = stats(anchor).median;
    std::printf("start-up headless, %d runs each, %d tasks in the used store; /bin/true %.2f ms; load %s before, %s after",
                runs, tasks, a, load_before.c_str(), load_after.c_str());
    if (spinners > 0) std::printf("; %zu spinning processes, one per processor", spinners);
    std::printf("\n");
    report("existing", used_url, used_answer, a);
    report("fresh", fresh_url, fresh_answer, a);
    if (!other.empty()) {
      std::printf("the other build (%s), in turn with this one:\n", other.c_str());
      report("existing", vs_used_url, vs_used_answer, a);
      report("fresh", vs_fresh_url, vs_fresh_answer, a);
      std::printf("this one / the other: existing %.2f, fresh %.2f (medians)\n",
                  stats(used_url).median / stats(vs_used_url).median, stats(fresh_url).median / stats(vs_fresh_url).median);
    }
    const Stats ex = stats(fresh_example);
    std::printf("fresh     URL->example workspace ready (its repository made after the URL) median %5.1f ms  p90 %5.1f\n",
                ex.median, ex.p90);
    std::printf("shared objects mapped: %zu; loader: %s\n", libs, loader_statistics(used).c_str());
    if (stats(used_url).median >= g_target_ms || stats(fresh_url).median >= g_target_ms) code = 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    code = 1;
  }
  fs::remove_all(root);
  return code;
}
