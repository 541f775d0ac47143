// Pi's commands for a paired device, as the window's palette finds them (the task's running
// process, the cache of the folder and configuration generation, the probe), held to one
// lookup at a time with the window's. A failure gives the built-in rows.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "drivers/pi/pi.h"

namespace tw::pi {

namespace {

namespace asio = boost::asio;

class PiDeviceCommands : public driver::DeviceCommands {
 public:
  asio::awaitable<std::vector<palette::PaletteEntry>> list(dispatch::App& app,
                                                           std::shared_ptr<palette::PaletteState> state,
                                                           store::CliKind family, std::optional<std::string> root,
                                                           std::optional<int64_t> task_id) const override {
    try {
      palette::PaletteRequest request;
      request.workspace_folder = std::move(root);
      request.cli = family;
      request.task_id = task_id;
      asio::any_io_executor blocking = app.blocking().get_executor();
      auto entries = co_await palette::palette_commands(*state, std::move(request), blocking);
      co_return entries;
    } catch (const AppError& e) {
      log_line("[remote bridge]", "Pi command discovery failed: " + e.text());
    } catch (const std::exception& e) {
      log_line("[remote bridge]", std::string("Pi command discovery failed: ") + e.what());
    }
    co_return palette::collect_palette_commands(state->sources, std::nullopt, family);
  }
};

}  // namespace

std::shared_ptr<const driver::DeviceCommands> PiAgent::device_commands() const {
  static const auto commands = std::make_shared<const PiDeviceCommands>();
  return commands;
}

}  // namespace tw::pi
