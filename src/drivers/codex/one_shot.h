// The Codex one-shot: a read-only `codex exec` child fed the prompt on its standard input.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/app.h"
#include "platform/process.h"
#include "store/tasks.h"

namespace tw::codex {

// A prepared `codex exec` run: read-only, reasoning effort low, the prompt on stdin.
struct CodexOneshot {
  platform::SpawnOptions options;
};
CodexOneshot prepare_codex_oneshot(dispatch::App& app, const std::optional<store::Task>& task,
                                   const std::filesystem::path& folder);
// Blocking: the answer (standard output, trimmed) or the run's AppError.
std::string run_codex_oneshot(const CodexOneshot& run, std::string_view prompt,
                              std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace tw::codex
