// The eight registry commands. Each is one short store operation under the store lock;
// the rules and refusal texts are the store's, so they are the same wherever a row is
// written.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/palette/palette.h"
#include "base/json/json.h"
#include "dispatch/state.h"
#include "features/providers/model_providers/model_providers.h"

namespace tw::model_providers {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// The record's own field order: parsing it into a Json would sort the keys.
dispatch::Reply provider_json(const store::ModelProvider& p) {
  return dispatch::Reply::json_text(store::model_provider_to_json(p));
}

// Reads one argument with the strict record readers; their text becomes the call's
// rejection, worded as every other argument error.
template <class F>
auto read_arg(dispatch::Args& a, std::string_view key, F read) {
  Json v = a.value(key);
  try {
    return read(json::from_value(v));
  } catch (const json::Error& e) {
    throw dispatch::ArgError("invalid args `" + std::string(key) + "` for command `" + std::string(a.command()) +
                             "`: " + e.message());
  }
}

std::map<std::string, uint64_t> read_windows(const json::Node& v) {
  if (v.kind != json::Kind::kObject) json::fail_invalid_type(v, "a map");
  std::map<std::string, uint64_t> out;
  for (const auto& m : v.members) out[m.key] = json::as_u64(m.value);
  return out;
}

template <class E>
E read_enum(dispatch::Args& a, std::string_view key) {
  return read_arg(a, key, [](const json::Node& n) { return store::enum_from_node<E>(n); });
}

template <class F>
auto with_store(const std::shared_ptr<state::AppState>& st, F f) {
  auto conn = st->db->lock();
  return f(*conn);
}

}  // namespace

store::ModelProviderEdit read_provider_edit(dispatch::Args& a) {
  store::ModelProviderEdit e;
  e.id = a.text("id");
  e.name = a.text("name");
  e.anthropic_base_url = a.text("anthropicBaseUrl");
  e.openai_base_url = a.text("openaiBaseUrl");
  e.responses_base_url = a.text("responsesBaseUrl");
  e.api_key = a.text("apiKey");
  e.models = a.text_list("models");
  e.model_map = read_arg(a, "modelMap", store::claude_model_map_from_node);
  e.model_context_windows = read_arg(a, "modelContextWindows", read_windows);
  e.proxy_mode = read_enum<store::ProviderProxyMode>(a, "proxyMode");
  e.proxy_url = a.text("proxyUrl");
  e.proxy_no_proxy = a.text("proxyNoProxy");
  return e;
}

void register_commands(dispatch::Dispatcher& d) {
  d.on_read("list_model_providers", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    return [st] {
      auto conn = st->db->read();
      return dispatch::Reply::json_text(store::model_providers_to_json(store::load_model_providers(*conn)));
    };
  });
  d.on_sync("create_model_provider", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    std::string name = a.text("name");
    return [st, name] {
      return provider_json(with_store(st, [&](store::Conn& c) { return store::create_model_provider(c, name); }));
    };
  });
  d.on_sync("update_model_provider", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    store::ModelProviderEdit edit = read_provider_edit(a);
    return [st, edit] {
      dispatch::Reply row =
          provider_json(with_store(st, [&](store::Conn& c) { return store::update_model_provider(c, edit); }));
      // After the store lock is released: cached command lists that depend on providers
      // are rebuilt on their next use.
      palette::bump_palette_generation();
      return row;
    };
  });
  d.on_sync("delete_model_provider", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    std::string id = a.text("id");
    return [st, id] {
      with_store(st, [&](store::Conn& c) { store::delete_model_provider(c, id); });
      palette::bump_palette_generation();
      return Json();
    };
  });
  d.on_sync("set_model_provider_enabled", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    std::string id = a.text("id");
    bool enabled = a.flag("enabled");
    return [st, id, enabled] {
      with_store(st, [&](store::Conn& c) { store::set_model_provider_enabled(c, id, enabled); });
      palette::bump_palette_generation();
      return Json();
    };
  });
  d.on_sync("set_model_provider_auth_style", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    std::string id = a.text("id");
    auto style = read_enum<store::AnthropicAuthStyle>(a, "authStyle");
    return [st, id, style] {
      return provider_json(
          with_store(st, [&](store::Conn& c) { return store::set_model_provider_auth_style(c, id, style); }));
    };
  });
  d.on_sync("update_oauth_login_command", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    std::string id = a.text("id");
    std::string login = a.text("loginArgs"), logout = a.text("logoutArgs"), status = a.text("statusArgs"),
                usage = a.text("usageArgs");
    return [st, id, login, logout, status, usage] {
      return provider_json(with_store(st, [&](store::Conn& c) {
        return store::update_oauth_login_command(c, id, login, logout, status, usage);
      }));
    };
  });
  d.on_sync("set_codex_usage_experimental", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    bool enabled = a.flag("enabled");
    return [st, enabled] {
      return provider_json(
          with_store(st, [&](store::Conn& c) { return store::set_codex_usage_experimental(c, enabled); }));
    };
  });
}

}  // namespace tw::model_providers
