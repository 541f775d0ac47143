// The chat bots' place in the application: the runtime with both transports, the
// task paths a chat drives (the send entry, the respond core, the stop path), the task
// emitter's hook, keep-alive and the restart after a wake from sleep.
#include <charconv>

#include <boost/asio/io_context.hpp>

#include "app/deployment.h"
#include "app/setup.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "features/bots/chat.h"
#include "features/bots/endpoints.h"
#include "features/bots/feishu_connection.h"
#include "features/bots/feishu_rest.h"
#include "features/bots/inbound.h"
#include "features/bots/manager.h"
#include "features/keepalive/keepalive.h"
#include "features/resume_watch/resume_watch.h"
#include "platform/folders.h"
#include "session/display_event.h"
#include "session/emitter.h"
#include "session/segments.h"
#include "tasks/lifecycle/task_cmds.h"
#include "tasks/respond/respond.h"
#include "tasks/send/send.h"

namespace tw::app {

namespace asio = boost::asio;

namespace {

bots::ChatServices chat_services(dispatch::App& app, std::shared_ptr<state::AppState> st) {
  dispatch::App* a = &app;
  bots::ChatServices s;
  s.send_text = [a, st](int64_t task_id, std::string text) -> asio::awaitable<void> {
    std::vector<session::MessagePart> parts{session::seg::Text{text}};
    std::vector<session::DisplaySegment> segments{session::seg::Text{text}};
    co_await send::send_message_inner(*a, *st, task_id, parts, segments, std::nullopt);
  };
  s.answer_question = [a](int64_t task_id, std::string request_id, nlohmann::json questions,
                          nlohmann::json answers) -> asio::awaitable<void> {
    co_await respond::answer_question_inner(*a, task_id, std::move(request_id), std::move(questions), std::move(answers));
  };
  s.stop_task = [a, st](int64_t task_id) -> asio::awaitable<void> { co_await task_cmds::stop_task(a, st, task_id); };
  return s;
}

}  // namespace

void install_bots(dispatch::App& app) {
  auto st = app.try_state<state::AppState>();
  if (!st) throw AppError::internal("application state missing");
  auto keep = app.try_state<keepalive::KeepAlive>();
  auto services = std::make_shared<bots::ChatServices>(chat_services(app, st));

  const bots::BotEndpoints endpoints = bot_endpoints(platform::load_deployment());
  auto feishu = std::make_shared<bots::FeishuApi>(app.io().get_executor(), endpoints.feishu_open_url);
  auto states = std::make_shared<bots::ConnectionStates>();
  app.manage(states);

  bots::BotRuntimeHooks hooks;
  EventSink* events = &app.events();
  hooks.make_driver = [feishu, states, events, open_url = endpoints.feishu_open_url](
                          store::BotKind kind, const std::string& bot_id) -> std::unique_ptr<bots::BotDriver> {
    if (kind == store::BotKind::kWechat) return bots::make_wechat_driver();
    bots::FeishuConnectionEnv env;
    env.api = feishu.get();  // the hooks, and so these objects, live as long as the manager
    env.open_url = open_url;
    env.states = states.get();
    env.events = events;
    env.bot_id = bot_id;
    return bots::make_feishu_driver(std::move(env));
  };
  hooks.handle_inbound = [services](bots::BotManager& m, std::string bot_id,
                                    bots::InboundChatMessage msg) -> asio::awaitable<void> {
    co_await bots::handle_inbound_message(m, *services, std::move(bot_id), std::move(msg));
  };
  hooks.family_settings = &driver::family_settings(app);
  hooks.set_activity = [keep](bool active) {
    if (keep) keep->set_activity(true, active);
  };
  auto manager = std::make_shared<bots::BotManager>(app.io().get_executor(), &app.events(), st->db, std::move(hooks));
  app.manage(manager);

  // The emitter's bots slot; the other subsystems fill theirs at their own steps.
  if (auto emitter = app.try_state<session::TaskEventEmitter>()) {
    std::weak_ptr<bots::BotManager> weak = manager;
    auto hook = [weak](std::string_view task_id, const session::DisplayEvent& event) {
      auto m = weak.lock();
      if (!m) return;
      int64_t id = 0;
      auto [end, ec] = std::from_chars(task_id.data(), task_id.data() + task_id.size(), id);
      if (ec != std::errc() || end != task_id.data() + task_id.size()) return;
      bots::bot_on_task_event(*m, id, event);
    };
    emitter->set_consumer(&session::TaskEventConsumers::bots, std::move(hook));
  }

  auto wake = app.try_state<resume_watch::ResumeWatchHooks>();
  if (!wake) {
    wake = std::make_shared<resume_watch::ResumeWatchHooks>();
    app.manage(wake);
  }
  std::weak_ptr<bots::BotManager> weak = manager;
  wake->start_all_enabled_bound = [weak](state::AppState&) {
    if (auto m = weak.lock()) m->start_all_enabled_bound();
  };

  manager->start_all_enabled_bound();
}

}  // namespace tw::app
