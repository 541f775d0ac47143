#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "platform/cancel.h"
#include "platform/child_reaper.h"
#include "platform/orphan_guard.h"
#include "platform/proc_tree.h"
#include "platform/process.h"
#include "platform/proc_scan.h"
#include "platform/run_to_files.h"
#include "platform/path_settling.h"
#include "platform/strays.h"

extern char** environ;

namespace tw::platform {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Environment

Environment Environment::current() {
  // A child's environment carries the completed PATH.
  wait_for_settled_path();
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.vars_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> Environment::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

// ---------------------------------------------------------------------------------------
// Children of this layer

namespace {

// The children this layer started and has not reaped yet. The child reaper leaves these
// alone: their handles wait for them and need their status. A pid enters the set before its
// fork() lets go of g_spawn_mu and leaves it together with its reap under g_children_mu, so
// that a reused pid is never taken for an old one; a look at our children holds g_spawn_mu
// alone, so every child it can see is in the set by then.
// Spawns share g_spawn_mu: vfork() holds its thread until the child has exec'd, and the
// processes a piece of work starts together (a refresh's git calls) start side by side.
// Never destroyed: a detached thread still ending a child (a terminal's kill) may reap it
// while the process runs its exit handlers.
std::shared_mutex g_spawn_mu;
std::mutex g_children_mu;
std::set<pid_t>& g_children = *new std::set<pid_t>;

// The running reaper's eventfd (-1 when none): an agent of ours that ended may have left
// processes that now come back to us, so its end is when our children are worth a look.
std::mutex g_reaper_mu;
int g_reaper_wake = -1;

void nudge_reaper() {
  std::lock_guard lock(g_reaper_mu);
  if (const int fd = g_reaper_wake; fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
}

// Reaps `pid` if it has ended (WNOHANG): true with its status when it was reaped here.
// ECHILD (someone else reaped it) also answers true, with `*lost` set. With `look_after`
// (the end of a long-lived child: an agent, a server, a terminal) the reaper then looks at
// our children for what it left behind.
bool reap_tracked(pid_t pid, int* status, bool* lost, bool look_after = false) {
  std::lock_guard lock(g_children_mu);
  pid_t r;
  do {
    r = ::waitpid(pid, status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid || (r < 0 && errno == ECHILD)) {
    *lost = r != pid;
    g_children.erase(pid);
    if (look_after) nudge_reaper();
    return true;
  }
  return false;
}

// Blocks until `pid` has ended without reaping it, then reaps it under the lock.
void wait_tracked(pid_t pid, int* status, bool* lost, bool look_after = false) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  while (!reap_tracked(pid, status, lost, look_after)) {
    // waitid failed for another reason than the end of the child; do not spin hot.
    ::usleep(1000);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Spawning

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// ThreadSanitizer runs vfork() as fork(): the parent then goes on before the child's exec,
// and its report is read to the pipe's end instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kVforkWaitsForExec = false;
#else
constexpr bool kVforkWaitsForExec = true;
#endif

std::pair<Fd, Fd> make_pipe(int flags = 0) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | flags) != 0) throw AppError::io(std::string("pipe: ") + std::strerror(errno));
  return {Fd(p[0]), Fd(p[1])};
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The program to execve(): a name without a slash is looked up in the child's PATH, as
// execvpe() would, but before fork() so the child does nothing that may allocate.
std::optional<std::string> resolve_program(const std::string& program, const Environment& env,
                                           int* err) {
  if (program.empty()) {
    *err = ENOENT;
    return std::nullopt;
  }
  if (program.find('/') != std::string::npos) return program;
  const std::string path = env.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  *err = ENOENT;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    fs::path candidate = fs::path(dir) / program;
    if (is_executable_file(candidate)) return candidate.string();
    if (::access(candidate.c_str(), F_OK) == 0) *err = EACCES;
    start = end + 1;
  }
  return std::nullopt;
}

// Marks the errno of a child that could not enter its working folder, so that the
// failure names the folder instead of passing for a missing program.
constexpr int kChdirFailed = 1 << 24;

[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between vfork() and execve(), on the parent's memory with every signal
// blocked: async-signal-safe calls only, and nothing written that the parent reads.
[[noreturn]] void child_exec(const SpawnOptions& o, pid_t parent, int report_fd,
                             const int (&stdio)[3], const char* exe, char* const* argv,
                             char* const* envp, int cgroup_fd) {
  // Into the children's cgroup before anything can be started from here (a failure leaves
  // the child where TarnWheel is; the markers and groups still contain it).
  if (cgroup_fd >= 0) {
    [[maybe_unused]] ssize_t moved = ::write(cgroup_fd, "0", 1);
  }
  // Handlers first, then the mask: a handler of ours running here would run on the
  // parent's memory. Signals that TarnWheel ignores or blocks must not stay so in the agent.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (o.controlling_tty >= 0) {
    // A session leader with the terminal as its controlling terminal: the shell's job
    // control and the terminal's signals then work as in any terminal emulator.
    if (::setsid() < 0) child_fail(report_fd, errno);
    if (::ioctl(o.controlling_tty, TIOCSCTTY, 0) != 0) child_fail(report_fd, errno);
  } else if (o.new_process_group && ::setpgid(0, 0) != 0) {
    child_fail(report_fd, errno);
  }
  if (o.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
    // The parent may have died before the request took effect.
    if (::getppid() != parent) ::_exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    if (stdio[i] >= 0 && ::dup2(stdio[i], i) < 0) child_fail(report_fd, errno);
  }
  // Descriptors some library opened without O_CLOEXEC must not leak into the agent.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) child_fail(report_fd, kChdirFailed | errno);
  ::execve(exe, argv, envp);
  child_fail(report_fd, errno);
}

std::string spawn_error_text(const std::string& program, int err) {
  return "spawn " + program + ": " + std::strerror(err);
}

struct RawChild {
  pid_t pid = 0;
  pid_t pgid = 0;
  Fd in, out, err;
};

// `given`: descriptors the child gets as its standard streams instead of what the modes
// say (each duplicated for the child; the caller keeps its own).
RawChild spawn_raw(const SpawnOptions& o, const std::string& marker = {}, const std::array<int, 3>& given = {-1, -1, -1}) {
  int resolve_err = 0;
  auto exe = resolve_program(o.program, o.env, &resolve_err);
  if (!exe) throw AppError::io(spawn_error_text(o.program, resolve_err));

  std::vector<std::string> arg_store;
  arg_store.push_back(o.program);
  arg_store.insert(arg_store.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  if (marker.empty()) {
    env_store = o.env.entries();
  } else {
    Environment env = o.env;
    env.set(std::string(kLaunchMarkerVar), marker);
    env_store = env.entries();
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  RawChild rc;
  Fd child_ends[3];
  const bool on_tty = o.controlling_tty >= 0;
  const Stdio modes[3] = {o.in, o.out, o.err};
  for (int i = 0; i < 3; ++i) {
    if (on_tty) continue;
    if (given[i] >= 0) {
      int fd = ::fcntl(given[i], F_DUPFD_CLOEXEC, 0);
      if (fd < 0) throw AppError::io(spawn_error_text(o.program, errno));
      child_ends[i] = Fd(fd);
    } else if (modes[i] == Stdio::kPipe) {
      auto [r, w] = make_pipe();
      if (i == 0) {
        child_ends[i] = std::move(r);
        rc.in = std::move(w);
      } else {
        child_ends[i] = std::move(w);
        (i == 1 ? rc.out : rc.err) = std::move(r);
      }
    } else if (modes[i] == Stdio::kNull) {
      int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) throw AppError::io(spawn_error_text(o.program, errno));
      child_ends[i] = Fd(fd);
    }
  }
  const int stdio[3] = {on_tty ? o.controlling_tty : child_ends[0].get(),
                        on_tty ? o.controlling_tty : child_ends[1].get(),
                        on_tty ? o.controlling_tty : child_ends[2].get()};
  // Read without waiting once vfork() has returned: see below.
  auto [report_r, report_w] = make_pipe(kVforkWaitsForExec ? O_NONBLOCK : 0);
  const pid_t parent = ::getpid();
  const int into_cgroup = o.guard ? o.guard->children_cgroup_fd() : -1;

  // vfork(): the child borrows our memory until it execs, so a spawn costs the same however
  // large this process is, and the threads running meanwhile take no copy-on-write faults.
  // Every signal stays blocked across it (see child_exec).
  pid_t pid;
  int vfork_errno;  // set only after vfork, which returns twice: a value kept across it may be clobbered
  {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::shared_lock spawning(g_spawn_mu);
    const int report = report_w.get();
    const int cgroup_fd = into_cgroup;
    const char* exe_c = exe->c_str();
    char* const* argv_c = argv.data();
    char* const* envp_c = envp.data();
    pid = ::vfork();
    if (pid == 0) child_exec(o, parent, report, stdio, exe_c, argv_c, envp_c, cgroup_fd);
    vfork_errno = pid < 0 ? errno : 0;
    if (pid > 0) {
      std::lock_guard lock(g_children_mu);
      g_children.insert(pid);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (pid < 0) throw AppError::io(spawn_error_text(o.program, vfork_errno));
  // Without a cgroup for the children, only a look finds what a tool leaves in a session of
  // its own: a sleeping reaper starts its looks while this child runs.
  if (o.guard && detail::children_cgroup() == nullptr) nudge_reaper();

  report_w.reset();
  for (auto& fd : child_ends) fd.reset();
  // Set the group from this side too, so it exists before we return whatever the
  // scheduler did (EACCES once the child has exec'd is fine: it set it itself).
  // A session leader refuses it (EPERM) and needs it not.
  if (o.new_process_group && !on_tty) ::setpgid(pid, pid);

  // vfork() returns once the child has exec'd or exited, and a child that failed wrote its
  // errno before it exited: what the pipe holds now is the whole answer. Waiting for the end
  // of the pipe instead would also wait for every child spawned meanwhile by another thread,
  // which holds a copy of the pipe until its own exec closes it.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    bool lost = false;
    wait_tracked(pid, &status, &lost);
    if (child_errno & kChdirFailed) {
      throw AppError::io("spawn " + o.program + ": working folder " + o.cwd.string() + ": " +
                         std::strerror(child_errno & ~kChdirFailed));
    }
    throw AppError::io(spawn_error_text(o.program, child_errno));
  }
  rc.pid = pid;
  rc.pgid = (o.new_process_group || on_tty) ? pid : 0;
  return rc;
}

ExitStatus decode(int wait_status) {
  ExitStatus s;
  if (WIFEXITED(wait_status)) s.code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) s.signal = WTERMSIG(wait_status);
  return s;
}

bool group_is_empty(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Pipe

Pipe::Pipe(const asio::any_io_executor& ex, int fd)
    : d_(new asio::posix::stream_descriptor(ex, fd)) {}

void Pipe::Drop::operator()(StreamDescriptor* d) const {
  delete d;
}

// ---------------------------------------------------------------------------------------
// ChildProcess

ChildProcess ChildProcess::spawn(const SpawnOptions& options, const asio::any_io_executor& ex) {
  std::string marker = options.guard ? options.guard->next_launch_marker() : std::string();
  RawChild raw = spawn_raw(options, marker);
  ChildProcess c;
  c.marker_ = std::move(marker);
  c.pid_ = raw.pid;
  c.pgid_ = raw.pgid;
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, raw.pid, 0));
  if (c.pidfd_ >= 0) ::fcntl(c.pidfd_, F_SETFD, FD_CLOEXEC);
  if (raw.in.get() >= 0) c.stdin_pipe = Pipe(ex, raw.in.release());
  if (raw.out.get() >= 0) c.stdout_pipe = Pipe(ex, raw.out.release());
  if (raw.err.get() >= 0) c.stderr_pipe = Pipe(ex, raw.err.release());
  if (options.guard && c.pgid_ > 0) {
    c.guard_ = options.guard;
    c.guard_->register_group(c.pgid_);
  }
  return c;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : stdin_pipe(std::move(o.stdin_pipe)),
      stdout_pipe(std::move(o.stdout_pipe)),
      stderr_pipe(std::move(o.stderr_pipe)),
      pid_(std::exchange(o.pid_, 0)),
      pgid_(std::exchange(o.pgid_, 0)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      marker_(std::move(o.marker_)),
      status_(std::move(o.status_)),
      guard_(std::move(o.guard_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    stdin_pipe = std::move(o.stdin_pipe);
    stdout_pipe = std::move(o.stdout_pipe);
    stderr_pipe = std::move(o.stderr_pipe);
    pid_ = std::exchange(o.pid_, 0);
    pgid_ = std::exchange(o.pgid_, 0);
    pidfd_ = std::exchange(o.pidfd_, -1);
    marker_ = std::move(o.marker_);
    status_ = std::move(o.status_);
    guard_ = std::move(o.guard_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 || !marker_.empty()) kill_tree();
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

void ChildProcess::on_reaped(int wait_status) {
  status_ = decode(wait_status);
  pid_ = 0;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  // A group outliving its leader stays registered: its id cannot be reused while it has
  // members, and the guardian drops it once it is empty.
  if (guard_ && pgid_ > 0 && group_is_empty(pgid_)) guard_->unregister_group(pgid_);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  bool lost = false;
  if (!reap_tracked(pid_, &st, &lost, true)) return std::nullopt;
  if (lost) {
    // Someone else reaped it (a waitpid(-1) elsewhere): the status is lost.
    status_ = ExitStatus{};
    pid_ = 0;
    return status_;
  }
  on_reaped(st);
  return status_;
}

ExitStatus ChildProcess::wait() {
  if (status_) return *status_;
  int st = 0;
  bool lost = false;
  wait_tracked(pid_, &st, &lost, true);
  if (lost) {
    status_ = ExitStatus{};
    pid_ = 0;
  } else {
    on_reaped(st);
  }
  return *status_;
}

asio::awaitable<ExitStatus> ChildProcess::async_wait() {
  if (auto s = try_wait()) co_return *s;
  auto ex = co_await asio::this_coro::executor;
  if (pidfd_ >= 0) {
    // The pidfd turns readable when the child ends; the descriptor is ours to keep, so the
    // Asio wrapper must not close it.
    asio::posix::stream_descriptor watch(ex, ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0));
    boost::system::error_code ec;
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return wait();
  }
  // Kernels without pidfd: poll with a short timer.
  asio::steady_timer timer(ex);
  for (;;) {
    if (auto s = try_wait()) co_return *s;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

ExitStatus ChildProcess::kill_tree() {
  if (pid_ > 0) {
    kill_process_tree(pid_, pgid_, marker_);
  } else if (!marker_.empty()) {
    // The child is gone and its group id may since belong to someone else: only the
    // marker says what is still ours.
    kill_process_tree(0, 0, marker_);
  }
  if (status_) return *status_;
  ExitStatus s = wait();
  // Members that left the group may still be dying; the group itself is gone now.
  return s;
}

asio::awaitable<void> kill_process_tree_async(ChildProcess& child) {
  if (child.pid() > 0) {
    kill_process_tree(child.pid(), child.pgid(), child.marker());
  } else if (!child.marker().empty()) {
    kill_process_tree(0, 0, child.marker());
  }
  co_await child.async_wait();
}

asio::awaitable<void> end_process_tree_and_reap(ChildProcess& child,
                                                std::chrono::milliseconds limit) {
  std::vector<pid_t> members;
  if (child.pid() > 0) members = tree_members(read_process_table(), child.pid(), child.pgid());
  if (!child.marker().empty()) {
    for (pid_t p : processes_with_marker(child.marker())) members.push_back(p);
  }
  co_await kill_process_tree_async(child);
  // A member comes back to us only as its own parent ends, and a dead one whose threads are
  // still ending cannot be reaped yet: the reaper looks until every member is gone.
  const auto left = [](pid_t pid) {
    ProcEntry e;
    return detail::read_proc_entry(pid, &e);
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::any_of(members.begin(), members.end(), left) &&
         std::chrono::steady_clock::now() < deadline) {
    look_at_children();
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> end_process_tree_gently(ChildProcess& child, std::chrono::milliseconds grace,
                                              std::chrono::milliseconds limit) {
  if (child.pid() > 0) {
    std::vector<pid_t> members = tree_members(read_process_table(), child.pid(), child.pgid());
    if (!child.marker().empty()) {
      for (pid_t p : processes_with_marker(child.marker())) members.push_back(p);
    }
    // The leader is not reaped while the others end: as a zombie it keeps its id, and so
    // its group's, for the kill below.
    if (child.pgid() > 1 && child.pgid() != ::getpgrp()) ::kill(-child.pgid(), SIGTERM);
    for (pid_t p : members) ::kill(p, SIGTERM);
    const auto running = [](pid_t pid) {
      ProcEntry e;
      return detail::read_proc_entry(pid, &e) && e.state != 'Z' && e.state != 'X';
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::any_of(members.begin(), members.end(), running) &&
           std::chrono::steady_clock::now() < deadline) {
      look_at_children();
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_await end_process_tree_and_reap(child, limit);
}

asio::posix::stream_descriptor err_no_stdout(Pipe& pipe) {
  if (!pipe) throw AppError::internal("no stdout");
  auto out = std::move(*pipe);
  pipe.reset();
  return out;
}

asio::posix::stream_descriptor err_no_stderr(Pipe& pipe) {
  if (!pipe) throw AppError::internal("no stderr");
  auto out = std::move(*pipe);
  pipe.reset();
  return out;
}

// ---------------------------------------------------------------------------------------
// Blocking run

namespace {

// Reads what is there now without blocking; false once the pipe is closed.
bool drain(Fd& fd, std::string& sink, std::size_t max_output) {
  char buf[16384];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
      if (sink.size() < max_output) {
        sink.append(buf, std::min(static_cast<std::size_t>(got), max_output - sink.size()));
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    fd.reset();
    return false;
  }
}

}  // namespace

namespace {

RunOutput run_impl(const SpawnOptions& options, std::chrono::milliseconds timeout, std::string_view input,
                   std::size_t max_output, TimeoutFrom from, const std::array<int, 3>& given,
                   const CancelToken* cancel = nullptr, bool* cancelled = nullptr) {
  const std::string marker = options.guard ? options.guard->next_launch_marker() : std::string();
  RawChild raw = spawn_raw(options, marker, given);
  if (options.guard && raw.pgid > 0) options.guard->register_group(raw.pgid);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, raw.pid, 0)));
  for (Fd* fd : {&raw.in, &raw.out, &raw.err}) {
    if (fd->get() >= 0) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  RunOutput result;
  std::size_t written = 0;
  if (input.empty()) raw.in.reset();
  // Without a pipe there is no input to wait for: the clock starts now.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool exited = false;
  int st = 0;
  // Ends when the child has exited and its pipes are drained. A grandchild that keeps a
  // pipe open does not hold us past the child's own exit.
  while (!exited) {
    if (!deadline && (from == TimeoutFrom::kSpawn || raw.in.get() < 0)) {
      deadline = std::chrono::steady_clock::now() + timeout;
    }
    const auto left = deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                     *deadline - std::chrono::steady_clock::now())
                               : timeout;
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    if (cancel && cancel->cancelled()) {
      *cancelled = true;
      break;
    }
    pollfd fds[5];
    Fd* owners[5];
    int n = 0;
    if (raw.in.get() >= 0) fds[n] = {raw.in.get(), POLLOUT, 0}, owners[n++] = &raw.in;
    if (raw.out.get() >= 0) fds[n] = {raw.out.get(), POLLIN, 0}, owners[n++] = &raw.out;
    if (raw.err.get() >= 0) fds[n] = {raw.err.get(), POLLIN, 0}, owners[n++] = &raw.err;
    if (pidfd.get() >= 0) fds[n] = {pidfd.get(), POLLIN, 0}, owners[n++] = &pidfd;
    // The token's own descriptor wakes the poll; it is never read, so it stays readable.
    const bool watch_cancel = cancel && cancel->fd() >= 0;
    if (watch_cancel) fds[n] = {cancel->fd(), POLLIN, 0}, owners[n++] = nullptr;
    // Without a pidfd (or a cancel descriptor), check between short polls.
    const bool short_polls = pidfd.get() < 0 || (cancel && !watch_cancel);
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), short_polls ? 20 : 1000));
    const int r = ::poll(fds, n, wait_ms);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n && r > 0; ++i) {
      if (fds[i].revents == 0 || owners[i] == &pidfd || owners[i] == nullptr) continue;
      if (owners[i] == &raw.in) {
        ssize_t w = ::write(raw.in.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) raw.in.reset();
      } else {
        drain(*owners[i], owners[i] == &raw.out ? result.out : result.err, max_output);
      }
    }
    bool lost = false;
    if (reap_tracked(raw.pid, &st, &lost)) exited = true;
  }
  if (exited) {
    if (raw.out.get() >= 0) drain(raw.out, result.out, max_output);
    if (raw.err.get() >= 0) drain(raw.err, result.err, max_output);
  } else {
    kill_process_tree(raw.pid, raw.pgid, marker);
    bool lost = false;
    wait_tracked(raw.pid, &st, &lost);
  }
  result.status = decode(st);
  if (options.guard && raw.pgid > 0) {
    if (group_is_empty(raw.pgid)) {
      options.guard->unregister_group(raw.pgid);
    } else {
      nudge_reaper();  // it left something running: a look at our children finds it
    }
  }
  return result;
}

}  // namespace

RunOutput run_to_completion(SpawnOptions options, std::chrono::milliseconds timeout,
                            std::string_view input, std::size_t max_output, TimeoutFrom from) {
  return run_impl(options, timeout, input, max_output, from, {-1, -1, -1});
}

RunOutput run_to_files(const SpawnOptions& options, std::chrono::milliseconds timeout, int out_fd, int err_fd) {
  return run_impl(options, timeout, {}, 0, TimeoutFrom::kSpawn, {-1, out_fd, err_fd});
}

CancelToken::CancelToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelToken::~CancelToken() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelToken::cancel() {
  if (raised_.exchange(true)) return;
  if (fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(fd_, &one, sizeof one);
  }
}

CancellableRun run_cancellable(SpawnOptions options, std::chrono::milliseconds timeout, const CancelToken& cancel,
                               std::string_view input, std::size_t max_output) {
  CancellableRun run;
  run.output = run_impl(options, timeout, input, max_output, TimeoutFrom::kSpawn, {-1, -1, -1}, &cancel, &run.cancelled);
  // A child that exited on its own before the kill reached it finished its work: its own
  // answer stands.
  if (run.cancelled && run.output.status.code) run.cancelled = false;
  return run;
}

// ---------------------------------------------------------------------------------------
// Child subreaper

void look_at_children() { nudge_reaper(); }

struct ChildReaper::Impl {
  std::string marker_prefix;  // "TARNWHEEL_LAUNCH=<instance>-"
  Fd wake;                    // eventfd: a child of ours ended, or the reaper stops
  std::chrono::milliseconds period;  // the pace of a look where an adopted process has no pidfd
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex pass_mu;  // one pass at a time (the thread and a caller may both ask)
  // Sized at the first pass, on whichever thread makes it (the reaper's own, as it starts):
  // its 1.3 MB were otherwise zeroed, a page fault a page, on the thread that starts the
  // program, before the page's address could be printed.
  std::vector<ProcEntry> table;
  // Live children of ours in our session that carry no launch marker and that we did
  // not start: another library's (a web view's helper, an opener), whose owner waits
  // for them, or an orphan that has not yet left our session (a daemon on its way to its
  // own session). Each is watched by a pidfd until it ends: an orphan that left our session
  // meanwhile is reaped then (the dead process still shows its session); another library's
  // is left to its owner and no longer watched (-1).
  std::map<pid_t, Fd> foreign;
  // Adopted live processes that lead their own group, registered with the guard.
  std::map<pid_t, pid_t> strays;
  // Adopted live processes that are ours to reap, each watched by a pidfd: its end wakes
  // the thread, so nothing has to look at the process table on a timer.
  std::map<pid_t, Fd> adopted;
};

namespace {
std::mutex g_stray_guard_mu;
// Weak: the guard ends with the application's state, not with this file's statics.
std::weak_ptr<OrphanGuard> g_stray_guard;

std::shared_ptr<OrphanGuard> stray_guard() {
  std::lock_guard lock(g_stray_guard_mu);
  return g_stray_guard.lock();
}
}  // namespace

void guard_adopted_strays(const std::shared_ptr<OrphanGuard>& guard) {
  std::lock_guard lock(g_stray_guard_mu);
  g_stray_guard = guard;
}

std::unique_ptr<ChildReaper> ChildReaper::start(std::string instance, std::chrono::milliseconds period) {
  std::unique_ptr<ChildReaper> r(new ChildReaper());
  r->impl_ = std::make_unique<Impl>();
  r->impl_->marker_prefix = launch_marker_entry(instance + "-");
  r->impl_->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  r->impl_->period = period;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    log_line("[orphan_guard]", std::string("child subreaper unavailable: ") + std::strerror(errno));
  }
  {
    std::lock_guard lock(g_reaper_mu);
    g_reaper_wake = r->impl_->wake.get();
  }
  Impl* impl = r->impl_.get();
  ChildReaper* self = r.get();
  impl->thread = std::thread([impl, self] {
    std::vector<pollfd> fds;
    while (!impl->stop) {
      self->reap_now();
      fds.assign(1, pollfd{impl->wake.get(), POLLIN, 0});
      // Without pidfds (old kernels) an adopted process is looked for again at `period`;
      // otherwise the thread sleeps until a child of ours or an adopted process
      // ends, so an idle program does not wake for it.
      bool blind = false;
      {
        std::lock_guard pass(impl->pass_mu);
        for (const auto& [pid, fd] : impl->adopted) {
          if (fd.get() >= 0) fds.push_back({fd.get(), POLLIN, 0});
          blind = blind || fd.get() < 0;
        }
        for (const auto& [pid, fd] : impl->foreign) {
          if (fd.get() >= 0) fds.push_back({fd.get(), POLLIN, 0});
        }
      }
      // What a child leaves behind comes back to us with no signal (a grandchild whose own
      // parent ended). With the children's cgroup it stays contained all the same (the
      // guardian ends the cgroup), and it is looked for when an agent ends. Without one, a
      // tool that cleared its environment and left its session is known only once a look
      // has seen it, so while a contained child runs the look repeats every `period`.
      bool busy = false;
      if (detail::children_cgroup() == nullptr) {
        std::lock_guard children(g_children_mu);
        busy = !g_children.empty();
      }
      const int limit = blind || busy ? static_cast<int>(impl->period.count()) : -1;
      while (::poll(fds.data(), fds.size(), limit) < 0 && errno == EINTR) {
      }
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(impl->wake.get(), &count, sizeof count);
    }
  });
  return r;
}

ChildReaper::~ChildReaper() {
  {
    std::lock_guard lock(g_reaper_mu);
    g_reaper_wake = -1;
  }
  impl_->stop = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

namespace {

// Our own children (adopted ones included) into `table`: from the kernel's list of each
// thread's children, else (kernels built without that list) from the whole process table,
// which only the end of an agent makes worth reading.
std::size_t read_own_children(std::vector<ProcEntry>& table) {
  const pid_t self = ::getpid();
  static thread_local std::vector<pid_t> pids(std::size_t{1} << 12);
  const long listed = detail::own_children(pids.data(), pids.size());
  std::size_t n = 0;
  if (listed >= 0) {
    for (long i = 0; i < listed && n < table.size(); ++i) {
      if (detail::read_proc_entry(pids[static_cast<std::size_t>(i)], &table[n]) && table[n].ppid == self) ++n;
    }
    return n;
  }
  const std::size_t all = detail::scan_proc(table.data(), table.size());
  for (std::size_t i = 0; i < all; ++i) {
    if (table[i].ppid == self) table[n++] = table[i];
  }
  return n;
}

}  // namespace

std::size_t ChildReaper::reap_now() {
  const pid_t self = ::getpid();
  const pid_t own_session = ::getsid(0);
  const pid_t own_group = ::getpgrp();
  std::size_t reaped = 0;
  std::lock_guard pass(impl_->pass_mu);
  if (impl_->table.empty()) impl_->table.resize(std::size_t{1} << 16);
  const std::size_t n = read_own_children(impl_->table);
  std::set<pid_t> children, ours;
  const auto guard = stray_guard();
  std::unique_lock no_spawn(g_spawn_mu);
  std::lock_guard lock(g_children_mu);
  for (std::size_t i = 0; i < n; ++i) {
    const ProcEntry& e = impl_->table[i];
    if (e.ppid != self || g_children.count(e.pid) != 0) continue;
    children.insert(e.pid);
    if (e.state == 'Z' || e.state == 'X') {
      if (auto f = impl_->foreign.find(e.pid); f != impl_->foreign.end() && e.sid == own_session) {
        f->second.reset();  // its owner reaps it
        continue;
      }
      int st = 0;
      if (::waitpid(e.pid, &st, WNOHANG) == e.pid) ++reaped;
      continue;
    }
    const std::string pid_text = std::to_string(e.pid);
    // Another library starts its children in our own group; an orphan outside it came
    // from a group of ours (an agent's tools, whose sandbox wrappers clear the
    // environment and so carry no marker).
    if (e.sid != own_session || e.pgid != own_group ||
        detail::environ_has(pid_text.c_str(), impl_->marker_prefix.c_str(), true)) {
      impl_->foreign.erase(e.pid);
      // Only a group the stray leads is new to the guard: one it shares with an agent is
      // registered (and given back) by that agent's spawn.
      if (guard && e.pgid == e.pid && impl_->strays.emplace(e.pid, e.pgid).second) guard->register_group(e.pgid);
      // Ours until it ends; the pid stays its own until we reap it, so the pidfd names it.
      ours.insert(e.pid);
      if (impl_->adopted.count(e.pid) == 0) {
        impl_->adopted.emplace(e.pid, Fd(static_cast<int>(::syscall(SYS_pidfd_open, e.pid, 0))));
      }
    } else if (impl_->foreign.count(e.pid) == 0) {
      impl_->foreign.emplace(e.pid, Fd(static_cast<int>(::syscall(SYS_pidfd_open, e.pid, 0))));
    }
  }
  std::erase_if(impl_->foreign, [&](const auto& f) { return children.count(f.first) == 0; });
  std::erase_if(impl_->adopted, [&](const auto& a) { return ours.count(a.first) == 0; });
  // Groups that outlived their leader and have emptied since go back too.
  if (guard) guard->forget_empty_groups();
  // A stray that is gone gives its group back: the number may soon name someone else's.
  for (auto it = impl_->strays.begin(); it != impl_->strays.end();) {
    if (children.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (guard) guard->unregister_group(it->second);
    it = impl_->strays.erase(it);
  }
  return reaped;
}

std::size_t end_adopted_strays(const std::string& instance) {
  const std::string marker_prefix = launch_marker_entry(instance + "-");
  const pid_t self = ::getpid();
  const pid_t own_session = ::getsid(0);
  std::vector<ProcEntry> table(std::size_t{1} << 16);
  std::size_t killed = 0;
  // What a killed stray leaves comes back to us in turn; a few passes take those too.
  for (int pass = 0; pass < 5; ++pass) {
    std::vector<ProcEntry> found;
    {
      const std::size_t n = read_own_children(table);
      std::unique_lock no_spawn(g_spawn_mu);
      std::lock_guard lock(g_children_mu);
      for (std::size_t i = 0; i < n; ++i) {
        const ProcEntry& e = table[i];
        if (e.ppid != self || g_children.count(e.pid) != 0 || e.state == 'Z' || e.state == 'X') continue;
        const std::string pid_text = std::to_string(e.pid);
        // Another library's child in our own session (a web view's helper) is not ours to end.
        if (e.sid == own_session && !detail::environ_has(pid_text.c_str(), marker_prefix.c_str(), true)) continue;
        found.push_back(e);
      }
    }
    if (found.empty()) break;
    for (const auto& e : found) {
      // A stray that leads its own group takes the group with it.
      if (e.pgid == e.pid && e.pgid != ::getpgrp()) ::kill(-e.pgid, SIGKILL);
      ::kill(e.pid, SIGKILL);
      ++killed;
    }
    // The running reaper collects them; until it does they are zombies, skipped above.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return killed;
}

}  // namespace tw::platform
