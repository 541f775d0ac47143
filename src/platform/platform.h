// The operating-system layer every other room builds on: the application's folders,
// child processes (own process group, parent-death signal, pipes as Asio descriptors),
// the orphan guard that ends registered process groups even when TarnWheel is killed,
// process-tree kill and reaping (TarnWheel as child subreaper), and sealing of secrets
// at rest.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tw::platform {

// ---------------------------------------------------------------------------------------
// Folders (freedesktop base directories)

inline constexpr std::string_view kAppIdentifier = "com.tarnwheel.desktop";

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_var(const char* name);
bool is_valid_utf8(std::string_view text);

// $HOME when set and absolute, else the password database entry of the user.
std::optional<std::filesystem::path> home_dir();
// $XDG_*_HOME when set and absolute (relative values are invalid by the base-directory
// rules and ignored), else the documented default below the home folder.
std::optional<std::filesystem::path> xdg_data_home();    // ~/.local/share
std::optional<std::filesystem::path> xdg_config_home();  // ~/.config
std::optional<std::filesystem::path> xdg_state_home();   // ~/.local/state

// The application's own folders; nothing is created.
std::optional<std::filesystem::path> app_data_dir();    // <data home>/com.tarnwheel.desktop
std::optional<std::filesystem::path> app_config_dir();  // <config home>/com.tarnwheel.desktop
std::optional<std::filesystem::path> app_log_dir();     // <state home>/com.tarnwheel.desktop/logs

// Creates `dir` with its missing parents and leaves `dir` itself at mode 0700 (also
// when it already existed). Throws AppError::io.
void create_private_dir(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------------------
// Child processes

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
  std::optional<boost::asio::posix::stream_descriptor> stdin_pipe;
  std::optional<boost::asio::posix::stream_descriptor> stdout_pipe;
  std::optional<boost::asio::posix::stream_descriptor> stderr_pipe;

  // The status once the child has ended (reaping it), else nothing. Repeated calls after
  // the reap return the same status.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends.
  ExitStatus wait();
  // Suspends until the child ends (a pidfd watched by the executor).
  boost::asio::awaitable<ExitStatus> async_wait();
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
boost::asio::posix::stream_descriptor err_no_stdout(
    std::optional<boost::asio::posix::stream_descriptor>& pipe);
boost::asio::posix::stream_descriptor err_no_stderr(
    std::optional<boost::asio::posix::stream_descriptor>& pipe);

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

// ---------------------------------------------------------------------------------------
// Process trees

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;        // session
  char state = 0;       // R, S, D, Z, … as in /proc/<pid>/stat
  bool marked = false;  // carries the marker a scan looked for
};

// Every process of /proc with its parent and group.
std::vector<ProcEntry> read_process_table();

// The members of a tree in `table`: `root`, every process of group `group` (0: none), and
// every descendant of those through parent links, transitively, so that a grandchild that
// left the group with setsid() is still found. Never contains this process or pid 1.
std::vector<pid_t> tree_members(const std::vector<ProcEntry>& table, pid_t root, pid_t group);

// Ends a process tree: stops every member first (so none can fork away or be reparented
// while we look), repeats the scan until it finds no new member, then sends SIGKILL to
// all. `group` is `root`'s own group when it leads one, else 0 (`root` 0: none). With a
// launch `marker`, every process whose environment carries it is a member too, wherever
// it moved. Reaping is the caller's (only the parent can reap its child).
void kill_process_tree(pid_t root, pid_t group, const std::string& marker = {});

// "TARNWHEEL_LAUNCH=<marker>", the environment entry of a contained child.
std::string launch_marker_entry(const std::string& marker);
// The processes whose environment carries the launch marker.
std::vector<pid_t> processes_with_marker(const std::string& marker);

// Ends the child's tree and waits for it to be reaped; never fails. The caller keeps the
// child handle and its pipes. A contained child that has already been reaped still has
// what it left behind ended.
boost::asio::awaitable<void> kill_process_tree_async(ChildProcess& child);

// ---------------------------------------------------------------------------------------
// Child subreaper

// While it lives, TarnWheel is a child subreaper (PR_SET_CHILD_SUBREAPER): a process that
// an agent's tool left behind comes back to us instead of to init when its parent dies,
// so it stays within reach. A thread reaps those adopted processes once they end, so no
// zombie piles up. It never reaps a child this layer started (their handles wait for
// them), nor one it saw alive in our own session without a launch marker: that is how
// another library's child looks (a web view's helper, an opener), and its owner waits
// for it. An orphan that made a session of its own (a daemon a tool or git left) is
// reaped, marker or not.
class ChildReaper {
 public:
  // Sets the flag and starts the reaping thread; `period` is how often it looks.
  // `instance` is the orphan guard's (OrphanGuard::instance): only its markers count, not
  // one TarnWheel inherited from an outer instance that started it.
  static std::unique_ptr<ChildReaper> start(std::string instance,
                                            std::chrono::milliseconds period = std::chrono::seconds(1));
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  // Stops the thread and clears the flag.
  ~ChildReaper();

  // One pass now (also run by the thread); returns how many processes it reaped.
  std::size_t reap_now();

 private:
  ChildReaper() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------
// Orphan guard

// Ends registered process groups when TarnWheel ends, however it ends. A small guardian
// process, forked at start and detached from our session, holds one end of a socket pair;
// when TarnWheel exits or is killed (SIGKILL included) the kernel closes our end and the
// guardian kills every registered group with its descendants, then exits.
class OrphanGuard {
 public:
  // Forks the guardian. When that fails it prints one "[orphan_guard]" line and returns a
  // guard that does nothing (spawns still work).
  static std::shared_ptr<OrphanGuard> start();

  OrphanGuard(const OrphanGuard&) = delete;
  OrphanGuard& operator=(const OrphanGuard&) = delete;
  // Kills every registered group now (normal exit) and lets the guardian go.
  ~OrphanGuard();

  bool active() const { return fd_ >= 0; }
  // The launch marker for the next contained child: this instance's id, a dash and a
  // sequence number. The guardian ends every process carrying a marker of this instance.
  std::string next_launch_marker();
  // "<pid>.<random hex>": unique to this TarnWheel run.
  const std::string& instance() const { return instance_; }
  // Registers a process group. Our own group is refused: the guardian must never kill
  // TarnWheel's group. Never reports a failure.
  void register_group(pid_t pgid);
  void unregister_group(pid_t pgid);
  // Kills every registered group with its descendants, waits for the guardian to confirm,
  // and clears the registry. Used by the exit path.
  void kill_all();
  // The guardian's pid (for tests and diagnostics), 0 when inactive.
  pid_t guardian_pid() const { return guardian_pid_; }

 private:
  OrphanGuard() = default;
  void send(char op, pid_t pgid);

  int fd_ = -1;
  pid_t guardian_pid_ = 0;
  std::string instance_;
  std::atomic<std::uint64_t> launches_{0};
  std::mutex mu_;
  std::set<pid_t> groups_;
};

// Registers `pid`'s process group with the guard; a process that is gone, or that shares
// TarnWheel's own group, is skipped silently.
void orphan_guard_assign(const std::shared_ptr<OrphanGuard>& guard, pid_t pid);

// ---------------------------------------------------------------------------------------
// Secrets at rest

using SecretKey = std::array<unsigned char, 32>;

// Seals values with XChaCha20-Poly1305 under one key. Sealed text: "twsealed1:" followed
// by base64 of nonce (24 bytes) and ciphertext with its tag. Thread-safe.
class SecretBox {
 public:
  explicit SecretBox(const SecretKey& key);
  ~SecretBox();

  static bool is_sealed(std::string_view text);
  std::string seal(std::string_view plain) const;
  // Throws AppError::invalid when the text is not a sealed value, or when it does not
  // open under this key (another installation's key, or damaged text). The text itself
  // is never part of the error.
  std::string open(std::string_view sealed) const;

 private:
  SecretKey key_;
};

// Where the installation key lives.
enum class KeyLocation { kSecretService, kKeyFile };

struct InstallationKey {
  SecretKey key;
  KeyLocation location;
};

// The Secret Service over D-Bus (org.freedesktop.secrets). `bus_address` empty means the
// user's session bus. Each call waits at most `timeout` for an answer.
class SecretServiceClient {
 public:
  explicit SecretServiceClient(std::string bus_address = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // The stored installation key; nothing when there is none; throws AppError::io when the
  // service does not answer, is locked, or holds a damaged value.
  std::optional<SecretKey> load();
  // Stores the key; throws AppError::io when the service does not answer or refuses.
  void store(const SecretKey& key);

 private:
  std::string address_;
  std::chrono::milliseconds timeout_;
};

// Loads the installation key, creating it on first use. Order: a key file
// `secrets.key` (0600) in `config_dir`; else the Secret Service when `service` is given
// and answers; a new key goes to the Secret Service when it takes it (a marker file then
// records that it lives there), else to the key file. When the marker says the key is in
// the Secret Service but that service does not give it back, this throws AppError::io
// instead of making a new key, so nothing sealed earlier becomes unreadable.
InstallationKey load_or_create_installation_key(const std::filesystem::path& config_dir,
                                                SecretServiceClient* service);

// Base64 (standard alphabet, padded).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// ---------------------------------------------------------------------------------------
// Trash (freedesktop Trash specification)

// Moves `path` (a file, a folder with everything in it, or a link itself) into the
// user's trash, `$XDG_DATA_HOME/Trash` ("files" plus a ".trashinfo" record in "info"),
// so a file manager can show and restore it. A path on another file system goes to the
// trash at the top of its own mount ("$topdir/.Trash-$uid") instead of being copied.
// Answers the path the entry now has. Throws AppError::io with the reason.
std::filesystem::path move_to_trash(const std::filesystem::path& path);

}  // namespace tw::platform
