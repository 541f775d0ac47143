// The send entry: the TUI guard, then the driver registered for the task's family takes
// the turn; a family no driver serves in this build is refused by name.
#include <boost/asio/awaitable.hpp>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "session/emitter.h"
#include "store/tasks.h"
#include "tasks/send/send.h"

namespace tw::send {

namespace asio = boost::asio;
using Json = nlohmann::json;
using store::CliKind;
using store::TaskStatus;

namespace {

bool tui_holds(dispatch::App& app, int64_t task_id) {
  auto hooks = app.try_state<SendHooks>();
  return hooks && hooks->tui_holds_task && hooks->tui_holds_task(task_id);
}

}  // namespace

asio::awaitable<void> send_message_inner(dispatch::App& app, state::AppState& st, int64_t task_id,
                                         const std::vector<session::MessagePart>& parts,
                                         const std::vector<session::DisplaySegment>& segments,
                                         std::optional<uint32_t> user_ordinal) {
  if (tui_holds(app, task_id)) throw AppError::invalid(std::string(kTuiHoldsText));
  CliKind kind;
  {
    auto c = st.db->lock();
    kind = store::get_task(*c, task_id).cli_kind;
  }
  if (auto d = driver::find_driver(app, kind)) {
    driver::TaskRef ref{task_id, kind};
    co_await d->send_turn(app, st, ref, parts, segments, user_ordinal);
    co_return;
  }
  throw AppError::invalid(family_product(kind) + " 的驱动尚未接入，暂不能发送消息");
}

// ---------------------------------------------------------------------------------------
// The command

namespace {

// Argument errors in the dispatcher's own words, so the window sees one convention.
dispatch::ArgError arg_error(std::string_view key, std::string_view what) {
  return dispatch::ArgError("invalid args `" + std::string(key) + "` for command `send_message`: " +
                            std::string(what));
}

std::vector<session::MessagePart> read_parts(dispatch::Args& a) {
  Json v = a.value("parts");
  try {
    return session::deserialize_message_parts(v);
  } catch (const std::exception& e) {
    throw arg_error("parts", e.what());
  }
}

std::vector<session::DisplaySegment> read_segments(dispatch::Args& a) {
  Json v = a.value("displaySegments");
  try {
    return session::deserialize_display_segments(v);
  } catch (const std::exception& e) {
    throw arg_error("displaySegments", e.what());
  }
}

std::optional<uint32_t> read_user_ordinal(dispatch::Args& a) {
  auto v = a.opt_value("userOrdinal");
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_unsigned() || v->is_number_integer()) {
    bool negative = v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() < 0;
    if (!negative && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
      return static_cast<uint32_t>(v->get<uint64_t>());
    }
    throw arg_error("userOrdinal", "invalid value: " + dispatch::describe_json(*v) + ", expected u32");
  }
  throw arg_error("userOrdinal", "invalid type: " + dispatch::describe_json(*v) + ", expected u32");
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("send_message", [](dispatch::Args& a) -> dispatch::AsyncBody {
    const int64_t task_id = a.integer("taskId");
    auto parts = read_parts(a);
    auto segments = read_segments(a);
    auto ordinal = read_user_ordinal(a);
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id, parts = std::move(parts), segments = std::move(segments),
            ordinal]() -> asio::awaitable<Json> {
      co_await send_message_inner(*app, *st, task_id, parts, segments, ordinal);
      co_return Json(nullptr);
    };
  });
}

// ---------------------------------------------------------------------------------------
// Set-up

void install(dispatch::App& app) {
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) {
    log_line("[send]", "AppState not ready: the send drivers are not started");
    return;
  }
  if (!app.try_state<session::TaskEventEmitter>()) {
    app.manage(std::make_shared<session::TaskEventEmitter>(&app.events()));
  }
  if (!app.try_state<SendHooks>()) app.manage(std::make_shared<SendHooks>());
}

}  // namespace tw::send
