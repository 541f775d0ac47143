// A dsh task's changed settings carried to its live session on the shared server.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/dsh/dsh.h"
#include "store/tasks.h"

namespace tw::dsh {

namespace asio = boost::asio;

namespace {

bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

asio::awaitable<void> DshAgent::apply_settings_change(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                      store::Task before, store::Task after) {
  auto driver = app.try_state<DshDriver>();
  const std::string tag = "[dsh " + std::to_string(task.task_id) + "]";
  if (!same(before.dsh_model, after.dsh_model)) {
    std::optional<std::string> session;
    std::optional<store::ModelProvider> provider;
    auto split = after.dsh_model ? split_dsh_model(*after.dsh_model) : std::nullopt;
    {
      auto c = st.db->lock();
      session = load_dsh_session_id(*c, task.task_id);
      if (split) {
        try {
          for (auto& row : store::load_model_providers(*c)) {
            if (row.id == split->first) provider = std::move(row);
          }
        } catch (const std::exception&) {
          // A failing load counts as no such provider.
        }
      }
    }
    // A model cleared to "follow the preset" is not sent: the session keeps its model.
    std::shared_ptr<DshWebInstance> instance;
    if (session && after.dsh_model && driver) instance = co_await driver->current_instance();
    if (instance && split) {
      std::string slug = dsh_provider_slug(split->first);
      if (provider) {
        try {
          slug = co_await driver->push_dsh_provider(instance, *provider);
        } catch (const std::exception& e) {
          log_line(tag, std::string("供应商注入失败(忽略): ") + e.what());
        }
      }
      Json payload = Json::object();
      payload["sessionId"] = *session;
      payload["provider"] = slug;
      payload["model"] = split->second;
      auto reply = co_await dsh_rpc(instance->port, "session.selectModel", std::move(payload));
      if (!reply.ok) log_line(tag, "session.selectModel 失败(忽略): " + reply.error);
    }
  }
  if (!same(before.dsh_permission, after.dsh_permission)) {
    std::optional<std::string> session;
    {
      auto c = st.db->lock();
      session = load_dsh_session_id(*c, task.task_id);
    }
    std::shared_ptr<DshWebInstance> instance;
    if (session && driver) instance = co_await driver->current_instance();
    if (instance) co_await driver->apply_dsh_permission(instance, *session, task.task_id, after.dsh_permission);
  }
}

}  // namespace tw::dsh
