// Pi's thinking levels: the list the task's live process offers (for a Pi without the
// command, the levels of its model), else the full list, for the effort selector of a Pi task.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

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

std::vector<store::PiThinkingLevel> pi_model_thinking_levels(const Json& model) {
  using L = store::PiThinkingLevel;
  if (!model.is_object()) return {L::kOff, L::kMinimal, L::kLow, L::kMedium, L::kHigh};
  auto reasoning = model.find("reasoning");
  if (reasoning == model.end() || !reasoning->is_boolean() || !reasoning->get<bool>()) return {L::kOff};
  const Json* map = nullptr;
  if (auto m = model.find("thinkingLevelMap"); m != model.end() && m->is_object()) map = &*m;
  std::vector<L> out;
  for (L l : {L::kOff, L::kMinimal, L::kLow, L::kMedium, L::kHigh, L::kXhigh}) {
    std::string name(store::to_wire(l));
    const bool named = map && map->contains(name);
    if (named && (*map)[name].is_null()) continue;
    if (l == L::kXhigh && !named) continue;
    out.push_back(l);
  }
  return out;
}

asio::awaitable<std::vector<store::PiThinkingLevel>> pi_live_thinking_levels(PiDriver& driver, int64_t task_id) {
  if (!driver.has_process(task_id)) co_return all_pi_thinking_levels();
  Json command = Json::object();
  command["type"] = "get_available_thinking_levels";
  std::optional<Json> data;
  try {
    data = co_await driver.pi_rpc_request(task_id, std::move(command), false);
  } catch (const AppError& e) {
    if (e.text() != "Unknown command: get_available_thinking_levels") throw;
  }
  if (data) co_return parse_pi_thinking_levels(*data);
  Json get_state = Json::object();
  get_state["type"] = "get_state";
  Json state = co_await driver.pi_rpc_request(task_id, std::move(get_state), false);
  Json model;
  if (state.is_object() && state.contains("model")) model = state["model"];
  co_return pi_model_thinking_levels(model);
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
  if (!driver) co_return level_names(all_pi_thinking_levels());
  co_return level_names(co_await pi_live_thinking_levels(*driver, *task_id));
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
