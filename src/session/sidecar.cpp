// The session sidecar: one line per user message with the segments as composed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/text/text.h"
#include "session/files.h"
#include "session/fs_util.h"
#include "session/json_text.h"
#include "session/line_json.h"
#include "session/records.h"
#include "session/segment_reader.h"
#include "session/sidecar.h"

namespace tw::session {

using namespace detail;

std::string serialize_sidecar_entry(const SidecarEntry& entry) {
  std::string out;
  out.reserve(128);
  ObjectWriter w(out);
  w.u64("v", entry.v);
  w.u64("ordinal", entry.ordinal);
  w.i64("ts_ms", entry.ts_ms);
  write_segments(w.key("segments"), entry.segments, /*snake_case=*/true);
  w.end();
  return out;
}

std::optional<SidecarEntry> parse_sidecar_entry(std::string_view line) {
  try {
    return json::read_text(line, [](const json::Node& n) {
      SidecarEntry e;
      const SegmentGrammar grammar{"UserSegmentWire", true, false, TagSource::kText};
      json::Record("SidecarEntry")
          .required("v", e.v, json::as_u32)
          .required("ordinal", e.ordinal, json::as_u32)
          .required("ts_ms", e.ts_ms, json::as_i64)
          .required("segments", [&](const json::Node& s) {
            e.segments = json::as_list(s, [&](const json::Node& x) { return read_segment(x, grammar); });
          })
          .read(n);
      if (n.kind == json::Kind::kArray && n.items.size() != 4) throw json::Error("invalid length", n.end);
      return e;
    });
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

namespace {
std::string errno_text() { return std::strerror(errno); }

// Non-blank lines, without their terminators.
template <class F>
void for_each_entry_line(std::string_view text, F&& f) {
  for_each_line(text, [&](std::string_view line, size_t) {
    if (!helpers::trim_ascii(line).empty()) f(line);
  });
}
}  // namespace

void append_sidecar(const fs::path& path, const SidecarEntry& entry) {
  if (!path.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw AppError::io(os_error_text(ec));
  }
  std::string line = serialize_sidecar_entry(entry);
  line += '\n';
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw AppError::io(errno_text());
  // An earlier write cut short leaves a partial line; the new entry starts on its own.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = errno_text();
      ::close(fd);
      throw AppError::io(err);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

namespace {
// Renames `path` aside; false with the error text when that fails.
bool move_aside(const fs::path& path, const Clock& now, std::string& error) {
  std::error_code ec;
  fs::rename(path, bak_sibling(path, now()), ec);
  if (ec) error = os_error_text(ec);
  return !ec;
}
}  // namespace

void delete_sidecar(const fs::path& path, const Clock& now) {
  if (!path_exists(path)) return;
  std::string error;
  if (!move_aside(path, now, error)) {
    log_line("[delete_sidecar]", path.string() + " failed: " + error);
  }
}

void truncate_sidecar_from_ordinal(const fs::path& path, uint32_t bound, const Clock& now) {
  if (!path_exists(path)) return;
  std::error_code ec;
  auto text = read_file(path, ec);
  if (!text) throw AppError::io(os_error_text(ec));
  if (!is_valid_utf8(*text)) throw AppError::io("stream did not contain valid UTF-8");
  std::string kept;
  bool any = false;
  for_each_entry_line(*text, [&](std::string_view line) {
    auto entry = parse_sidecar_entry(line);
    if (!entry || entry->ordinal >= bound) return;
    if (any) kept += '\n';
    kept.append(line);
    any = true;
  });
  if (!any) {
    std::string error;
    if (!move_aside(path, now, error)) throw AppError::io(error);
    return;
  }
  kept += '\n';
  // "x.segments.jsonl" → "x.segments.segments.jsonl.tmp".
  fs::path tmp = path;
  tmp.replace_extension("segments.jsonl.tmp");
  replace_file_contents(path, tmp, kept);
}

SidecarSegments parse_sidecar_segments(std::optional<std::string_view> text) {
  SidecarSegments out;
  if (!text) return out;
  for_each_entry_line(*text, [&](std::string_view line) {
    auto entry = parse_sidecar_entry(line);
    if (!entry || entry->v != 1) return;
    out[entry->ordinal] = std::move(entry->segments);
  });
  return out;
}

}  // namespace tw::session
