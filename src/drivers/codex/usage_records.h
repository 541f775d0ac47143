// The usage records of Codex's rollouts: "rollout-*.jsonl" files at any depth below each
// sessions root, Codex's own and the relay's.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drivers/driver/usage_records.h"

namespace tw::codex {

// Codex rollouts below each root; a thread listed in `thread_models` is booked under that
// model. A session's `project` is the rollout's working folder.
using ThreadModels = std::map<std::string, std::string, std::less<>>;
usage::FamilyUsage scan_codex_usage(const std::vector<std::filesystem::path>& roots, const ThreadModels& thread_models,
                                    const date::time_zone* zone = nullptr);

struct PinnedTask {
  std::optional<std::string> codex_thread_id;
  std::string codex_relay_pinned_model;
};
// Thread id -> pinned model; a later task replaces an earlier one with the same thread.
ThreadModels codex_pinned_models(const std::vector<PinnedTask>& tasks);

}  // namespace tw::codex
