// Group bodies and the raw-text commands.
#include "agent_config/hooks/group_body.h"

#include <nlohmann/json.hpp>

#include "agent_config/cli_arg/cli_arg.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/blocking.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"

namespace tw::hooks {

OrderedJson hook_group_body_to_json(const HookGroupBody& body) {
  OrderedJson out = OrderedJson::object();
  if (body.matcher) out["matcher"] = *body.matcher;
  OrderedJson actions = OrderedJson::array();
  for (const auto& a : body.actions) actions.push_back(hook_action_to_ordered_json(a));
  out["actions"] = std::move(actions);
  return out;
}

HookGroupBody hook_group_body_from_json(const Json& value) {
  // The group input's reader, given the event a body does not have.
  Json as_input = value;
  if (value.is_array()) {
    as_input = Json::array({""});
    for (const auto& v : value) as_input.push_back(v);
  } else if (value.is_object()) {
    as_input["event"] = "";
  }
  HookGroupInput input = hook_group_input_from_json(as_input);
  return {input.matcher, input.actions};
}

namespace {

using agent_config::cli_arg;

const HookRawTextCodec& codec_of(const HookRawTextCodecs& codecs, store::CliKind kind) {
  auto it = codecs.find(kind);
  if (it == codecs.end()) throw AppError::invalid("钩子设置本期不支持 " + std::string(store::cli_family_label(kind)));
  return it->second;
}

}  // namespace

void register_raw_text_commands(dispatch::Dispatcher& d, std::shared_ptr<const HookRawTextCodecs> codecs) {
  d.on_async("hook_group_body_to_raw_text", [codecs](dispatch::Args& a) -> dispatch::AsyncBody {
    store::CliKind cli = cli_arg(a);
    HookGroupBody body;
    try {
      body = hook_group_body_from_json(a.value("body"));
    } catch (const AppError& e) {
      throw dispatch::ArgError("invalid args `body` for command `" + std::string(a.command()) + "`: " + e.text());
    }
    dispatch::App* app = &a.app();
    return [=]() -> boost::asio::awaitable<dispatch::Reply> {
      const HookRawTextCodec& c = codec_of(*codecs, cli);
      auto job = [&c, body] { return c.to_text(body); };
      std::string text = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text(Json(text).dump());
    };
  });
  d.on_async("hook_group_body_from_raw_text", [codecs](dispatch::Args& a) -> dispatch::AsyncBody {
    store::CliKind cli = cli_arg(a);
    std::string text = a.text("text");
    dispatch::App* app = &a.app();
    return [=]() -> boost::asio::awaitable<dispatch::Reply> {
      const HookRawTextCodec& c = codec_of(*codecs, cli);
      auto job = [&c, text] { return c.from_text(text); };
      HookGroupBody body = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text(hook_group_body_to_json(body).dump());
    };
  });
}

}  // namespace tw::hooks
