#include "dispatch/state.h"
#include "drivers/opencode/opencode.h"

namespace tw::opencode {

namespace {

namespace asio = boost::asio;

class OpencodeDeviceCommands : public driver::DeviceCommands {
 public:
  asio::awaitable<std::vector<palette::PaletteEntry>> list(dispatch::App& app,
                                                           std::shared_ptr<palette::PaletteState> state,
                                                           store::CliKind family, std::optional<std::string> root,
                                                           std::optional<int64_t>) const override {
    std::optional<std::filesystem::path> config;
    if (auto st = app.try_state<state::AppState>()) config = st->data_dir / "opencode" / "config";
    co_return co_await from_sources(app, std::move(state), family, std::move(root), std::move(config));
  }
};

}  // namespace

std::shared_ptr<const driver::DeviceCommands> OpencodeAgent::device_commands() const {
  static const auto commands = std::make_shared<const OpencodeDeviceCommands>();
  return commands;
}

}  // namespace tw::opencode
