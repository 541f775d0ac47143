#include "drivers/hermes/palette_family.h"

#include <nlohmann/json.hpp>

#include "dispatch/app.h"
#include "drivers/acp/acp.h"
#include "drivers/hermes/cli.h"
#include "drivers/hermes/palette.h"
#include "drivers/launch/cli_path.h"
#include "store/tasks.h"

namespace tw::hermes {

namespace {

class Palette final : public palette::FamilyPalette {
 public:
  Palette(dispatch::App& app, std::weak_ptr<store::StoreHandle> db) : app_(&app), db_(std::move(db)) {}
  bool follows_project() const override { return true; }
  std::vector<palette::PaletteEntry> commands(const palette::PaletteQuery&) const override {
    std::map<int64_t, std::vector<nlohmann::json>> lists;
    if (auto driver = app_->try_state<acp::AcpDriver>()) lists = driver->all_agent_commands();
    auto is_hermes = [db = db_](int64_t task_id) {
      auto handle = db.lock();
      if (!handle) return false;
      try {
        return store::get_task(*handle->lock(), task_id).cli_kind == store::CliKind::kHermes;
      } catch (const std::exception&) {
        return false;  // deleted meanwhile
      }
    };
    std::optional<std::filesystem::path> home;
    try {
      home = cli_path::cli_config_home(hermes::kHermesCli);
    } catch (const std::exception& e) {
      log_line("[hermes]", std::string("configuration home unknown, no local commands: ") + e.what());
    }
    return build_hermes_palette(hermes_reported_commands(lists, is_hermes), home);
  }

 private:
  dispatch::App* app_;
  std::weak_ptr<store::StoreHandle> db_;
};

}  // namespace

std::shared_ptr<const palette::FamilyPalette> make_palette(dispatch::App& app, std::weak_ptr<store::StoreHandle> db) {
  return std::make_shared<Palette>(app, std::move(db));
}

}  // namespace tw::hermes
