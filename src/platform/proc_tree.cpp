#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/proc_scan.h"
#include "platform/proc_tree.h"
#include "platform/process.h"

namespace tw::platform {
namespace detail {
namespace {

bool parse_pid(const char* s, pid_t* out) {
  if (*s == '\0') return false;
  long v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (*s - '0');
    if (v > 0x7fffffff) return false;
  }
  *out = static_cast<pid_t>(v);
  return true;
}

// Reads the parent and group of /proc/<pid>/stat: "pid (comm) state ppid pgrp ...". The
// command name may hold spaces and parentheses, so fields are counted after the last ')'.
bool read_stat(const char* pid_text, ProcEntry* e) {
  char path[64] = "/proc/";
  std::size_t p = 6;
  for (const char* s = pid_text; *s != '\0' && p < 50; ++s) path[p++] = *s;
  const char* tail = "/stat";
  for (const char* s = tail; *s != '\0'; ++s) path[p++] = *s;
  path[p] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* close_paren = nullptr;
  for (char* c = buf; *c != '\0'; ++c) {
    if (*c == ')') close_paren = c;
  }
  if (close_paren == nullptr) return false;
  // After ") " come: state, ppid, pgrp, session.
  char* c = close_paren + 1;
  long fields[3] = {0, 0, 0};
  int field = -1;  // -1: state
  while (*c == ' ') ++c;
  e->state = *c;
  while (*c != '\0' && *c != ' ') ++c;  // state
  for (field = 0; field < 3; ++field) {
    while (*c == ' ') ++c;
    bool neg = false;
    if (*c == '-') neg = true, ++c;
    if (*c < '0' || *c > '9') return false;
    long v = 0;
    while (*c >= '0' && *c <= '9') v = v * 10 + (*c++ - '0');
    fields[field] = neg ? -v : v;
  }
  e->ppid = static_cast<pid_t>(fields[0]);
  e->pgid = static_cast<pid_t>(fields[1]);
  e->sid = static_cast<pid_t>(fields[2]);
  return true;
}

struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

// The file is read in pieces, so an environment of any size is matched without
// allocating. Only the environment the process was started with is visible there.
bool environ_has(const char* pid_text, const char* needle, bool prefix) {
  char path[64] = "/proc/";
  std::size_t p = 6;
  for (const char* s = pid_text; *s != '\0' && p < 50; ++s) path[p++] = *s;
  for (const char* s = "/environ"; *s != '\0'; ++s) path[p++] = *s;
  path[p] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t needle_len = 0;
  while (needle[needle_len] != '\0') ++needle_len;
  // matched: bytes of the current entry that equal the needle so far; -1 once it differs.
  long matched = 0;
  bool found = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char b = buf[i];
      if (b == '\0') {
        if (matched == static_cast<long>(needle_len)) found = true;
        matched = 0;
        continue;
      }
      if (matched < 0) continue;
      if (matched == static_cast<long>(needle_len)) {
        if (prefix) found = true;
        else matched = -1;
        continue;
      }
      matched = (b == needle[matched]) ? matched + 1 : -1;
    }
    if (found) break;
  }
  if (!found && matched == static_cast<long>(needle_len)) found = true;
  ::close(fd);
  return found;
}

namespace {

bool contains(const pid_t* list, std::size_t n, pid_t v) {
  for (std::size_t i = 0; i < n; ++i) {
    if (list[i] == v) return true;
  }
  return false;
}

}  // namespace

std::size_t scan_proc(ProcEntry* out, std::size_t cap, const char* marker, bool marker_prefix) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::size_t count = 0;
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      pid_t pid = 0;
      if (!parse_pid(d->d_name, &pid) || count >= cap) continue;
      ProcEntry e{pid, 0, 0};
      if (!read_stat(d->d_name, &e)) continue;
      if (marker != nullptr && e.state != 'Z') e.marked = environ_has(d->d_name, marker, marker_prefix);
      out[count++] = e;
    }
  }
  ::close(dir);
  return count;
}

namespace {

// The decimal text of a positive pid, without allocating.
void pid_text(pid_t pid, char (&text)[16]) {
  char rev[16];
  std::size_t n = 0;
  for (long v = pid; v > 0 && n < sizeof rev; v /= 10) rev[n++] = static_cast<char>('0' + v % 10);
  for (std::size_t i = 0; i < n; ++i) text[i] = rev[n - 1 - i];
  text[n] = '\0';
}

}  // namespace

bool read_proc_entry(pid_t pid, ProcEntry* e) {
  if (pid <= 0) return false;
  char text[16];
  pid_text(pid, text);
  *e = ProcEntry{pid, 0, 0};
  return read_stat(text, e);
}

namespace {

// "<prefix><name><suffix>" into `out` (room for `cap`, NUL included); false when too long.
bool join_path(char* out, std::size_t cap, const char* prefix, const char* name, const char* suffix) {
  std::size_t p = 0;
  for (const char* part : {prefix, name, suffix}) {
    for (const char* c = part; *c != '\0'; ++c) {
      if (p + 1 >= cap) return false;
      out[p++] = *c;
    }
  }
  out[p] = '\0';
  return true;
}

// Calls `each(pid)` for every decimal number in the file at `path` (white-space separated);
// false when the file cannot be opened.
template <class F>
bool for_each_pid_in(const char* path, F&& each) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  long v = -1;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c >= '0' && c <= '9') {
        v = (v < 0 ? 0 : v * 10) + (c - '0');
      } else if (v >= 0) {
        if (v > 1 && v <= 0x7fffffff) each(static_cast<pid_t>(v));
        v = -1;
      }
    }
  }
  if (v > 1 && v <= 0x7fffffff) each(static_cast<pid_t>(v));
  ::close(fd);
  return true;
}

char g_children_cgroup[512] = "";

}  // namespace

long own_children(pid_t* out, std::size_t cap) {
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  long count = 0;
  bool any_file = false, all_missing = true;
  alignas(8) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      pid_t tid = 0;
      if (!parse_pid(d->d_name, &tid)) continue;
      char path[96];
      if (!join_path(path, sizeof path, "/proc/self/task/", d->d_name, "/children")) continue;
      any_file = true;
      const bool opened = for_each_pid_in(path, [&](pid_t pid) {
        if (static_cast<std::size_t>(count) < cap) out[count++] = pid;
      });
      // A thread that ended between the listing and the open has no file either.
      if (opened) all_missing = false;
    }
  }
  ::close(dir);
  if (any_file && all_missing) return -1;
  return count;
}

const char* children_cgroup() { return g_children_cgroup[0] != '\0' ? g_children_cgroup : nullptr; }

void set_children_cgroup(const char* dir) {
  std::size_t i = 0;
  if (dir != nullptr) {
    for (; dir[i] != '\0' && i + 1 < sizeof g_children_cgroup; ++i) g_children_cgroup[i] = dir[i];
    if (dir[i] != '\0') i = 0;  // too long for the guardian's copy: no cgroup
  }
  g_children_cgroup[i] = '\0';
}

std::size_t scan_cgroup(const char* dir, ProcEntry* out, std::size_t cap, const char* marker, bool marker_prefix) {
  char path[600];
  if (!join_path(path, sizeof path, dir, "/cgroup.procs", "")) return 0;
  std::size_t count = 0;
  for_each_pid_in(path, [&](pid_t pid) {
    if (count >= cap) return;
    ProcEntry e{};
    if (!read_proc_entry(pid, &e)) return;
    if (marker != nullptr && e.state != 'Z') {
      char text[16];
      pid_text(pid, text);
      e.marked = environ_has(text, marker, marker_prefix);
    }
    out[count++] = e;
  });
  return count;
}

void kill_cgroup(const char* dir) {
  char path[600];
  if (join_path(path, sizeof path, dir, "/cgroup.kill", "")) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t w = ::write(fd, "1", 1);
      ::close(fd);
    }
  }
  // Where the kernel has no cgroup.kill (or it failed), the members go one by one; a
  // frozen cgroup forks no new ones meanwhile.
  if (join_path(path, sizeof path, dir, "/cgroup.freeze", "")) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t w = ::write(fd, "1", 1);
      ::close(fd);
    }
  }
  char procs[600];
  if (!join_path(procs, sizeof procs, dir, "/cgroup.procs", "")) return;
  for (int round = 0; round < 200; ++round) {
    bool any = false;
    const bool opened = for_each_pid_in(procs, [&](pid_t pid) {
      any = true;
      ::kill(pid, SIGKILL);
    });
    if (!opened || !any) break;
    const timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  if (join_path(path, sizeof path, dir, "/cgroup.freeze", "")) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t w = ::write(fd, "0", 1);
      ::close(fd);
    }
  }
}

std::size_t close_over(const ProcEntry* table, std::size_t n, pid_t root, const pid_t* groups,
                       std::size_t group_count, pid_t self, pid_t* members, std::size_t count,
                       std::size_t cap) {
  bool grew = true;
  while (grew) {
    grew = false;
    for (std::size_t i = 0; i < n && count < cap; ++i) {
      const ProcEntry& e = table[i];
      if (e.pid == self || e.pid <= 1 || contains(members, count, e.pid)) continue;
      if ((root > 0 && e.pid == root) || e.marked || contains(groups, group_count, e.pgid) ||
          contains(members, count, e.ppid)) {
        members[count++] = e.pid;
        grew = true;
      }
    }
  }
  return count;
}

void kill_trees(pid_t root, const pid_t* groups, std::size_t group_count, ProcEntry* table,
                pid_t* members, std::size_t cap, const char* marker, bool marker_prefix, const char* cgroup) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::size_t count = 0;
  // Stopped processes cannot fork, so a few rounds reach a fixed point; the bound only
  // protects against a table that never settles.
  for (int round = 0; round < 16; ++round) {
    const std::size_t n = cgroup != nullptr ? scan_cgroup(cgroup, table, cap, marker, marker_prefix)
                                            : scan_proc(table, cap, marker, marker_prefix);
    const std::size_t before = count;
    count = close_over(table, n, root, groups, group_count, self, members, count, cap);
    for (std::size_t i = before; i < count; ++i) ::kill(members[i], SIGSTOP);
    if (count == before && round > 0) break;
  }
  for (std::size_t i = 0; i < group_count; ++i) {
    if (groups[i] > 1 && groups[i] != own_group) ::kill(-groups[i], SIGKILL);
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(members[i], SIGKILL);
  if (root > 1) ::kill(root, SIGKILL);
}

}  // namespace detail

namespace {
constexpr std::size_t kMaxProcs = 1 << 16;
}

std::vector<ProcEntry> read_process_table() {
  std::vector<ProcEntry> table(kMaxProcs);
  table.resize(detail::scan_proc(table.data(), table.size()));
  return table;
}

std::vector<pid_t> tree_members(const std::vector<ProcEntry>& table, pid_t root, pid_t group) {
  std::vector<pid_t> members(table.size() + 1);
  const pid_t groups[1] = {group};
  const std::size_t n =
      detail::close_over(table.data(), table.size(), root, groups, group > 0 ? 1 : 0, ::getpid(),
                         members.data(), 0, members.size());
  members.resize(n);
  return members;
}

void kill_process_tree(pid_t root, pid_t group, const std::string& marker) {
  std::vector<ProcEntry> table(kMaxProcs);
  std::vector<pid_t> members(kMaxProcs);
  const pid_t groups[1] = {group};
  const std::string needle = marker.empty() ? std::string() : launch_marker_entry(marker);
  // A contained child and everything it started stay in the children's cgroup: only its
  // members are looked at then, not every process of the machine.
  detail::kill_trees(root, groups, group > 1 ? 1 : 0, table.data(), members.data(), kMaxProcs,
                     needle.empty() ? nullptr : needle.c_str(), false,
                     needle.empty() ? nullptr : detail::children_cgroup());
}

void kill_session_tree(pid_t leader, const std::string& marker) {
  std::vector<ProcEntry> table(kMaxProcs);
  std::vector<pid_t> members(kMaxProcs);
  std::vector<pid_t> groups;
  if (leader > 1) {
    groups.push_back(leader);
    const pid_t own_group = ::getpgrp();
    const char* cgroup = marker.empty() ? nullptr : detail::children_cgroup();
    table.resize(cgroup != nullptr ? detail::scan_cgroup(cgroup, table.data(), table.size())
                                   : detail::scan_proc(table.data(), table.size()));
    for (const auto& e : table) {
      if (e.sid != leader || e.pgid <= 1 || e.pgid == own_group) continue;
      if (std::find(groups.begin(), groups.end(), e.pgid) == groups.end()) groups.push_back(e.pgid);
    }
    table.assign(kMaxProcs, ProcEntry{});
  }
  const std::string needle = marker.empty() ? std::string() : launch_marker_entry(marker);
  detail::kill_trees(leader, groups.data(), groups.size(), table.data(), members.data(), kMaxProcs,
                     needle.empty() ? nullptr : needle.c_str(), false,
                     needle.empty() ? nullptr : detail::children_cgroup());
}

std::string launch_marker_entry(const std::string& marker) {
  return std::string(kLaunchMarkerVar) + "=" + marker;
}

std::vector<pid_t> processes_with_marker(const std::string& marker) {
  std::vector<ProcEntry> table(kMaxProcs);
  const std::string needle = launch_marker_entry(marker);
  table.resize(detail::scan_proc(table.data(), table.size(), needle.c_str(), false));
  std::vector<pid_t> out;
  for (const auto& e : table) {
    if (e.marked) out.push_back(e.pid);
  }
  return out;
}

}  // namespace tw::platform
