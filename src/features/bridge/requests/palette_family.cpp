// Which family a device's command list is for.
#include "features/bridge/requests/search.h"

namespace tw::bridge {

store::CliKind resolve_palette_cli_kind(store::Conn& c, std::optional<int64_t> task_id,
                                        const std::optional<std::string>& cli_kind) {
  if (task_id) {
    try {
      return store::get_task(c, *task_id).cli_kind;
    } catch (const std::exception&) {
      // A task that cannot be read leaves the family the device named.
    }
  }
  if (cli_kind) {
    for (auto k : {store::CliKind::kCodex, store::CliKind::kOpencode, store::CliKind::kKimi, store::CliKind::kQoder}) {
      if (*cli_kind == store::to_wire(k)) return k;
    }
  }
  return store::CliKind::kClaude;
}

}  // namespace tw::bridge
