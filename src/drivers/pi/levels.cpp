// Pi's thinking levels: the list the task's live process offers, else the full list, for
// the effort selector of a Pi task.
#include "base/json/json.h"
#include "drivers/pi/pi.h"

namespace tw::pi {

namespace asio = boost::asio;

std::vector<store::PiThinkingLevel> all_pi_thinking_levels() {
  using L = store::PiThinkingLevel;
  return {L::kOff, L::kMinimal, L::kLow, L::kMedium, L::kHigh, L::kXhigh, L::kMax};
}

std::vector<store::PiThinkingLevel> parse_pi_thinking_levels(const Json& data) {
  if (!data.is_object() || !data.contains("levels")) throw AppError::invalid("Pi thinking levels 响应缺少 levels");
  try {
    // All or nothing: one unknown name refuses the whole reply.
    return json::as_list(json::from_value(data["levels"]),
                         [](const json::Node& n) { return store::enum_from_node<store::PiThinkingLevel>(n); });
  } catch (const json::Error& e) {
    throw AppError::invalid(std::string("Pi thinking levels 响应无效: ") + e.what());
  }
}

namespace {

Json level_names(const std::vector<store::PiThinkingLevel>& levels) {
  Json out = Json::array();
  for (auto l : levels) out.push_back(std::string(store::to_wire(l)));
  return out;
}

asio::awaitable<Json> thinking_levels(dispatch::App* app, std::optional<int64_t> task_id) {
  if (!task_id) co_return level_names(all_pi_thinking_levels());
  auto driver = app->try_state<PiDriver>();
  // No process is started for this: without one, every level is offered.
  if (!driver || !driver->has_process(*task_id)) co_return level_names(all_pi_thinking_levels());
  Json command = Json::object();
  command["type"] = "get_available_thinking_levels";
  Json data = co_await driver->pi_rpc_request(*task_id, std::move(command), false);
  co_return level_names(parse_pi_thinking_levels(data));
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("pi_thinking_levels", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.opt_integer("taskId");
    dispatch::App* app = &a.app();
    return [app, task_id] { return thinking_levels(app, task_id); };
  });
}

}  // namespace tw::pi
