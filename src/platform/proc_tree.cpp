#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/platform.h"
#include "platform/proc_scan.h"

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
                pid_t* members, std::size_t cap, const char* marker, bool marker_prefix) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::size_t count = 0;
  // Stopped processes cannot fork, so a few rounds reach a fixed point; the bound only
  // protects against a table that never settles.
  for (int round = 0; round < 16; ++round) {
    const std::size_t n = scan_proc(table, cap, marker, marker_prefix);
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
  detail::kill_trees(root, groups, group > 1 ? 1 : 0, table.data(), members.data(), kMaxProcs,
                     needle.empty() ? nullptr : needle.c_str(), false);
}

void kill_session_tree(pid_t leader, const std::string& marker) {
  std::vector<ProcEntry> table(kMaxProcs);
  std::vector<pid_t> members(kMaxProcs);
  std::vector<pid_t> groups;
  if (leader > 1) {
    groups.push_back(leader);
    const pid_t own_group = ::getpgrp();
    table.resize(detail::scan_proc(table.data(), table.size()));
    for (const auto& e : table) {
      if (e.sid != leader || e.pgid <= 1 || e.pgid == own_group) continue;
      if (std::find(groups.begin(), groups.end(), e.pgid) == groups.end()) groups.push_back(e.pgid);
    }
    table.assign(kMaxProcs, ProcEntry{});
  }
  const std::string needle = marker.empty() ? std::string() : launch_marker_entry(marker);
  detail::kill_trees(leader, groups.data(), groups.size(), table.data(), members.data(), kMaxProcs,
                     needle.empty() ? nullptr : needle.c_str(), false);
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
