// Session sidecar: <session>.segments.jsonl beside a Claude Code / Qoder transcript.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "session/files.h"
#include "session/segments.h"

namespace tw::session {

namespace fs = std::filesystem;

struct SidecarEntry {
  uint32_t v = 1;
  uint32_t ordinal = 0;
  int64_t ts_ms = 0;
  std::vector<UserSegmentWire> segments;
  bool operator==(const SidecarEntry&) const = default;
};

// One line without its line feed.
std::string serialize_sidecar_entry(const SidecarEntry& entry);
// Strict reader of one line: none when the line is not exactly one entry.
std::optional<SidecarEntry> parse_sidecar_entry(std::string_view line);

// Appends one line, creating the folder and the file. A file whose last byte is not a
// line feed (an earlier write cut short) gets one first, so the new entry stands alone.
void append_sidecar(const fs::path& path, const SidecarEntry& entry);
// Moves the sidecar aside to "<name>.bak.<ms>" instead of deleting it; never fails.
void delete_sidecar(const fs::path& path, const Clock& now = system_now_ms);
// Keeps the parsable lines whose ordinal is below `bound`, byte for byte; when none stays
// the file is moved aside like delete_sidecar. Throws AppError::io.
void truncate_sidecar_from_ordinal(const fs::path& path, uint32_t bound,
                                   const Clock& now = system_now_ms);

using SidecarSegments = std::unordered_map<uint32_t, std::vector<UserSegmentWire>>;
SidecarSegments parse_sidecar_segments(std::optional<std::string_view> text);

}  // namespace tw::session
