// A family whose palette its running process answers (a get_commands request), or else a
// probe process run in the folder, whose answer is cached per folder and configuration
// generation. Lookups run one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/palette/family.h"
#include "base/core/asio_fwd.h"

namespace tw::palette {

struct ProcessPaletteSources {
  // The family's built-in rows, the running task's answer (none without a live process;
  // throws on failure), the reading of such an answer, a probe process run in a folder,
  // and the configuration generation the cached answer depends on. An empty slot is not
  // built: without a probe the built-in rows are the palette.
  std::function<std::vector<PaletteEntry>()> builtins;
  std::function<Awaitable<std::optional<nlohmann::json>>(int64_t task_id)> ask_process;
  std::function<std::vector<PaletteEntry>(const nlohmann::json& data)> parse_answer;
  std::function<Awaitable<std::vector<PaletteEntry>>(fs::path workdir)> probe;
  std::function<uint64_t()> config_generation;
  std::string log_tag;          // the diagnostics' tag
  std::string no_workdir_text;  // the error when no folder can run the probe
};

struct ProcessPaletteCache {
  fs::path workdir;
  std::vector<PaletteEntry> entries;
  uint64_t generation = 0;
};

class ProcessPalette final : public FamilyPalette {
 public:
  explicit ProcessPalette(ProcessPaletteSources sources);
  ProcessPaletteSources& sources() { return sources_; }
  // The built-in rows.
  std::vector<PaletteEntry> commands(const PaletteQuery& q) const override;
  Awaitable<std::vector<PaletteEntry>> lookup(PaletteQuery q,
                                              boost::asio::any_io_executor blocking) const override;
  std::optional<ProcessPaletteCache> cache() const;

 private:
  // An Asio channel; declared here and defined by the unit so this header needs no Asio.
  class Lock;
  std::vector<PaletteEntry> parse(const nlohmann::json& data) const;

  ProcessPaletteSources sources_;
  // A one-slot channel used as an asynchronous mutex (sending takes it, receiving
  // releases it); created on first use with the caller's executor.
  mutable std::mutex lock_mu_;
  mutable std::shared_ptr<Lock> lock_;
  mutable std::optional<ProcessPaletteCache> cache_;  // guarded by lock_
};

}  // namespace tw::palette
