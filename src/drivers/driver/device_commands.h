// The slash commands a paired device lists for an agent family. A family's driver hands
// out how it lists them; most families list what the palette's own sources give.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "store/enums.h"

namespace tw::palette {
struct PaletteEntry;
struct PaletteState;
}  // namespace tw::palette

namespace tw::driver {

class DeviceCommands {
 public:
  virtual ~DeviceCommands() = default;
  // The commands for the workspace folder `root` (none when the workspace is gone) and
  // the task the request names. Never fails: a failing source lists nothing (or what the
  // family always offers). Default: the palette's sources for the family.
  virtual Awaitable<std::vector<palette::PaletteEntry>> list(
      dispatch::App& app, std::shared_ptr<palette::PaletteState> palette, store::CliKind family,
      std::optional<std::string> root, std::optional<int64_t> task_id) const;

 protected:
  // The palette's sources for the family, called directly (not through the window's
  // cache) on the blocking pool.
  static Awaitable<std::vector<palette::PaletteEntry>> from_sources(
      dispatch::App& app, std::shared_ptr<palette::PaletteState> palette, store::CliKind family,
      std::optional<std::string> root);
};

// How a family without a way of its own lists them.
std::shared_ptr<const DeviceCommands> shared_device_commands();

}  // namespace tw::driver
