// Child processes: an explicit environment, the spawn options, and the handle that owns a
// started child until it is reaped (its pipes are Asio descriptors the caller moves out).
// Asio itself stays out of this header: a unit that reads or writes a pipe, or awaits the
// child, includes Asio's headers for the complete types.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/asio_fwd.h"

namespace tw::platform {

// A complete environment for a child, built explicitly; nothing is inherited implicitly.
class Environment {
 public:
  Environment() = default;
  // A snapshot of this process's environment.
  static Environment current();

  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }
  std::optional<std::string> get(const std::string& name) const;
  const std::map<std::string, std::string>& vars() const { return vars_; }
  // "NAME=value" lines, as execve() wants them.
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> vars_;
};

enum class Stdio { kInherit, kNull, kPipe };

class OrphanGuard;

// The parent's end of one of a child's pipes, or none: a boxed Asio stream descriptor that
// reads like a std::optional of one. Moving the descriptor out (`std::move(*pipe)`) leaves
// a closed descriptor in the box, as it would in an optional.
class Pipe {
 public:
  Pipe() = default;
  // Takes ownership of `fd`, registered with `ex`.
  Pipe(const boost::asio::any_io_executor& ex, int fd);

  explicit operator bool() const { return d_ != nullptr; }
  StreamDescriptor& operator*() const { return *d_; }
  StreamDescriptor* operator->() const { return d_.get(); }
  // Closes the descriptor, if any.
  void reset() { d_.reset(); }

 private:
  struct Drop {
    void operator()(StreamDescriptor* d) const;
  };
  std::unique_ptr<StreamDescriptor, Drop> d_;
};

struct SpawnOptions {
  // A path, or a bare name looked up in the PATH of `env` (the child's PATH, not ours).
  std::string program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  Environment env = Environment::current();
  std::filesystem::path cwd;  // empty: this process's working folder
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kPipe;
  // The child leads a new process group, so the group can be signalled as a whole and a
  // terminal's signals meant for TarnWheel do not reach it.
  bool new_process_group = true;
  // PR_SET_PDEATHSIG(SIGKILL). The kernel sends it when the *thread* that spawned the
  // child ends, so spawn only from threads that live as long as the child should.
  bool die_with_parent = true;
  // When set, the child's group is registered with the guard (only with
  // new_process_group) and unregistered once the group is gone. Such a child is also
  // contained: its environment carries a launch marker (kLaunchMarkerVar) that every
  // process it starts inherits, so that the kills below and the guardian find those
  // processes even after they left the group, the session and the parent links.
  std::shared_ptr<OrphanGuard> guard;
  // The terminal side of a pseudo-terminal, or -1. When set, the child starts a session of
  // its own (so it leads a new process group too) with this terminal as its controlling
  // terminal and as all three standard streams; `in`, `out` and `err` are not used.
  int controlling_tty = -1;
};

// The environment variable that carries a contained child's launch marker.
inline constexpr std::string_view kLaunchMarkerVar = "TARNWHEEL_LAUNCH";

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

// One started child. Owns the process until it is reaped: the destructor of a child that
// was never waited for ends its whole tree and reaps it, so no zombie and no stray
// process outlives the handle.
class ChildProcess {
 public:
  // Starts the program. A failure (program not found, not executable, bad working
  // folder…) throws AppError::io "spawn {program}: {system error text}".
  static ChildProcess spawn(const SpawnOptions& options, const boost::asio::any_io_executor& ex);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // 0 once the child has been reaped.
  pid_t pid() const { return pid_; }
  // The child's process group when it leads one, else 0.
  pid_t pgid() const { return pgid_; }
  // The launch marker of a contained child, else empty.
  const std::string& marker() const { return marker_; }

  // The parent's ends of the requested pipes; callers move them out.
  Pipe stdin_pipe;
  Pipe stdout_pipe;
  Pipe stderr_pipe;

  // The status once the child has ended (reaping it), else nothing. Repeated calls after
  // the reap return the same status.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends.
  ExitStatus wait();
  // Suspends until the child ends (a pidfd watched by the executor).
  Awaitable<ExitStatus> async_wait();
  // SIGKILL to the child's group and every descendant (see kill_process_tree), then
  // reap. For a contained child this also runs after the child itself has ended, ending
  // whatever it left behind. Never fails; returns the final status.
  ExitStatus kill_tree();

 private:
  ChildProcess() = default;
  void on_reaped(int wait_status);
  void release();

  pid_t pid_ = 0;
  pid_t pgid_ = 0;
  int pidfd_ = -1;
  std::string marker_;
  std::optional<ExitStatus> status_;
  std::shared_ptr<OrphanGuard> guard_;
};

// The pipe, or AppError::internal "no stdout" / "no stderr".
StreamDescriptor err_no_stdout(Pipe& pipe);
StreamDescriptor err_no_stderr(Pipe& pipe);

// Runs a program to its end, feeding `input` to its stdin (when `in` is kPipe) and
// collecting stdout and stderr (when they are kPipe). On time-out the whole process tree
// is killed and reaped and `timed_out` is set. Spawn failures throw as spawn() does.
// The time-out counts from the spawn, or with kInputClosed from the moment the whole
// input has been written and standard input closed (the input itself may take as long
// as the program takes to read it).
enum class TimeoutFrom { kSpawn, kInputClosed };
struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};
RunOutput run_to_completion(SpawnOptions options, std::chrono::milliseconds timeout,
                            std::string_view input = {},
                            std::size_t max_output = std::size_t{32} << 20,
                            TimeoutFrom from = TimeoutFrom::kSpawn);

}  // namespace tw::platform
