#include "drivers/driver/device_commands.h"

#include "agent_config/palette/palette.h"
#include "dispatch/blocking.h"
#include "drivers/driver/driver.h"

namespace tw::driver {

boost::asio::awaitable<std::vector<palette::PaletteEntry>> DeviceCommands::list(dispatch::App& app,
                                                                               std::shared_ptr<palette::PaletteState> palette,
                                                                               store::CliKind family,
                                                                               std::optional<std::string> root,
                                                                               std::optional<int64_t>) const {
  co_return co_await from_sources(app, std::move(palette), family, std::move(root));
}

boost::asio::awaitable<std::vector<palette::PaletteEntry>> DeviceCommands::from_sources(
    dispatch::App& app, std::shared_ptr<palette::PaletteState> palette, store::CliKind family, std::optional<std::string> root) {
  std::optional<std::filesystem::path> folder;
  if (root) folder = std::filesystem::path(*root);
  auto collect = [palette, folder, family] { return palette::collect_palette_commands(palette->sources, folder, family); };
  try {
    co_return co_await dispatch::on_blocking(app, collect);
  } catch (const std::exception&) {
    co_return std::vector<palette::PaletteEntry>{};  // a failing source lists nothing; the device is not told why
  }
}

std::shared_ptr<const DeviceCommands> shared_device_commands() {
  static const auto commands = std::make_shared<const DeviceCommands>();
  return commands;
}

std::shared_ptr<const DeviceCommands> AgentDriver::device_commands() const { return shared_device_commands(); }

}  // namespace tw::driver
