#include "dispatch/watchdog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <boost/asio/post.hpp>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/core/core.h"
#include "dispatch/inflight_hook.h"
#include "dispatch/runtime.h"

namespace tw::watchdog {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_started{false};
std::atomic<uint64_t> g_last_beat_ms{0};

const char* tri_text(Tri t) {
  switch (t) {
    case Tri::kYes: return "是";
    case Tri::kNo: return "否";
    default: return "未知";
  }
}

uint64_t system_unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Writes a file readable by the owner only; replaces any earlier file. A link planted in
// its place is not followed: the write fails instead of landing where the link points.
bool write_private(const fs::path& path, const std::string& text, std::string* error) {
  std::error_code ec;
  fs::create_directories(path.parent_path().parent_path(), ec);
  ::mkdir(path.parent_path().c_str(), 0700);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

std::string read_small(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

}  // namespace

std::string format_deadlock_report(const std::optional<dispatch::InflightEntry>& entry, uint64_t stall_ms,
                                   uint64_t unix_secs, Tri minimized, Tri foreground) {
  std::ostringstream out;
  out << "=== TarnWheel 主线程死锁现场 ===\n";
  out << "时间(unix秒): " << unix_secs << "\n";
  if (entry) {
    out << "卡住的命令: " << entry->name << " (已卡 " << stall_ms << " ms, 进入于单调 " << entry->entered_ms
        << " ms)" << (entry->name.starts_with("browser_") ? " [内嵌浏览器命令]" : "") << "\n";
  } else {
    out << "卡住的命令: <无> —— 主线程卡在应用命令之外, 疑似 GTK/WebKitGTK 框架或系统层 (见 minidump)\n";
  }
  out << "主线程已无响应: " << stall_ms << " ms (阈值 " << kStallThresholdMs << ")\n";
  out << "窗口最小化: " << tri_text(minimized) << "\n";
  out << "窗口在前台: " << tri_text(foreground) << "\n";
  out << "说明: CPU≈0 的主线程死锁。若上面有命令名 → 该命令(主线程同步 webview 调用)死锁;\n";
  out << "若为 <无> → 死锁在 event loop 处理 webview 消息时, 看同目录 .dmp 的 native 栈。\n";
  return out.str();
}

fs::path deadlock_file_path(const std::optional<fs::path>& folder, uint64_t unix_secs, std::string_view ext) {
  fs::path dir = folder ? *folder : fs::temp_directory_path();
  return dir / ("deadlock-" + std::to_string(unix_secs) + "." + std::string(ext));
}

fs::path write_deadlock_report(const std::optional<fs::path>& folder, uint64_t unix_secs, const std::string& text) {
  fs::path path = deadlock_file_path(folder, unix_secs, "log");
  std::string error;
  if (write_private(path, text, &error)) {
    log_line("[watchdog]", "主线程死锁现场已写入 " + path.string());
  } else {
    log_line("[watchdog]", "写现场文件失败 (" + path.string() + "): " + error);
  }
  return path;
}

bool write_dump(const fs::path& path) {
  std::ostringstream out;
  out << "TarnWheel process dump (text)\n";
  out << "pid: " << ::getpid() << "\n";
  out << "in-flight commands:";
  auto entries = dispatch::inflight_snapshot();
  if (entries.empty()) out << " none";
  out << "\n";
  for (const auto& e : entries) out << "  " << e.name << " entered at " << e.entered_ms << " ms\n";
  out << "threads:\n";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::string stat = read_small(t.path() / "stat");
    // The state letter follows the command name in parentheses.
    auto close = stat.rfind(')');
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    out << "  tid " << t.path().filename().string() << " name=" << read_small(t.path() / "comm")
        << " state=" << state << " wchan=" << read_small(t.path() / "wchan") << "\n";
    std::string stack = read_small(t.path() / "stack");  // readable by root only
    if (!stack.empty()) out << "    " << stack << "\n";
  }
  std::string error;
  if (!write_private(path, out.str(), &error)) {
    log_line("[watchdog]", "minidump 建文件失败 (" + path.string() + "): " + error);
    return false;
  }
  log_line("[watchdog]", "死锁 minidump 已写入 " + path.string());
  return true;
}

bool StallDetector::should_report(uint64_t gap_ms) {
  if (gap_ms <= threshold_ || reported_) {
    reported_ = gap_ms > threshold_;
    return false;
  }
  reported_ = true;
  return true;
}

struct Watchdog::State {
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  bool armed = false;  // a command entered an empty registry since the thread last looked
};

namespace {

// The running watchdog's state, for the registry's hook (one watchdog per process).
std::mutex g_hook_mu;
std::shared_ptr<Watchdog::State> g_hook_state;

void arm_on_first_entry() {
  std::shared_ptr<Watchdog::State> state;
  {
    std::lock_guard lock(g_hook_mu);
    state = g_hook_state;
  }
  if (!state) return;
  {
    std::lock_guard lock(state->mu);
    state->armed = true;
  }
  state->wake.notify_all();
}

}  // namespace

Watchdog::~Watchdog() {
  dispatch::set_inflight_armed_hook(nullptr);
  {
    std::lock_guard lock(g_hook_mu);
    g_hook_state.reset();
  }
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
  g_started = false;
}

std::unique_ptr<Watchdog> start_deadlock_watchdog(dispatch::App& app, Options options) {
  if (g_started.exchange(true)) return nullptr;
  dispatch::set_monotonic_base();
  g_last_beat_ms = dispatch::monotonic_ms();
  if (!options.unix_now) options.unix_now = system_unix_now;
  if (options.folder) {
    std::ostringstream status;
    status << "看门狗已启动 unix=" << options.unix_now() << " 阈值=" << kStallThresholdMs << "ms 轮询="
           << kPollMs << "ms\n";
    write_private(*options.folder / "watchdog-status.log", status.str(), nullptr);
  }
  std::unique_ptr<Watchdog> handle(new Watchdog());
  handle->state_ = std::make_shared<Watchdog::State>();
  {
    std::lock_guard lock(g_hook_mu);
    g_hook_state = handle->state_;
  }
  dispatch::set_inflight_armed_hook(arm_on_first_entry);
  handle->thread_ = std::thread([&app, options, state = handle->state_] {
    pthread_setname_np(pthread_self(), "deadlock-watchd");
    StallDetector detector(options.threshold_ms);
    // The beat runs only while a command is in flight, and on until the strand has answered
    // again after the last one left: an idle program holds no timer for it.
    bool active = dispatch::inflight_count() > 0;
    for (;;) {
      {
        std::unique_lock lock(state->mu);
        if (!active) {
          state->wake.wait(lock, [&] { return state->stop || state->armed; });
          if (state->stop) return;
          active = true;
          // The stall is counted from the arming, not from the last beat before the rest.
          g_last_beat_ms = dispatch::monotonic_ms();
        }
        state->armed = false;
        if (state->wake.wait_for(lock, options.poll, [&] { return state->stop; })) return;
      }
      // The heartbeat captures nothing: it stores one number on the dispatcher strand.
      boost::asio::post(app.main(), [] { g_last_beat_ms = dispatch::monotonic_ms(); });
      uint64_t now = dispatch::monotonic_ms();
      uint64_t beat = g_last_beat_ms.load();
      uint64_t gap = now > beat ? now - beat : 0;
      bool report = detector.should_report(gap);
      // A strand that answered within two beats and has nothing in flight is idle again.
      if (!report && gap <= 2 * static_cast<uint64_t>(options.poll.count()) && dispatch::inflight_count() == 0) {
        std::lock_guard lock(state->mu);
        active = state->armed;
      }
      if (!report) continue;
      auto entry = dispatch::inflight_last();
      Tri minimized = Tri::kUnknown, foreground = Tri::kUnknown;
      uint64_t unix_secs = options.unix_now();
      write_deadlock_report(options.folder, unix_secs,
                            format_deadlock_report(entry, gap, unix_secs, minimized, foreground));
      if (!entry) write_dump(deadlock_file_path(options.folder, unix_secs, "dmp"));
    }
  });
  return handle;
}

}  // namespace tw::watchdog
