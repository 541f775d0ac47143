// A task's history as a device shows it: flat segments tagged by `kind`, one per history
// entry (two for a tool call with a result), and the page of them an open_task asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::bridge {

using Json = nlohmann::json;

std::vector<Json> bridge_history_segments(const session::HistoryEntry& entry);
// Each entry's segments stamped with `ord`, its position in the whole history.
std::vector<Json> bridge_history_page(const std::vector<session::HistoryEntry>& entries, size_t start, size_t end);
std::vector<Json> bridge_transcript_segments(const std::vector<session::HistoryEntry>& entries);

// Which entries of `n` an open_task reads: [start, end). `limit` 0 counts as 1 and a
// `before_ord` past the end is lowered to it.
struct HistoryPage {
  size_t start = 0;
  size_t end = 0;
  bool has_more = false;
  std::optional<uint64_t> next_before_ord;
};
HistoryPage cut_history_page(size_t n, std::optional<uint64_t> before_ord, uint32_t limit);

// The open_task reply's data; the optional parts are left out when absent or empty.
Json bridge_task_snapshot(int64_t task_id, std::vector<Json> items, const HistoryPage& page,
                          std::optional<std::string> status, std::optional<Json> pending_control,
                          std::optional<Json> usage, std::vector<Json> workflow_runs, std::vector<Json> bg_tasks);

}  // namespace tw::bridge
