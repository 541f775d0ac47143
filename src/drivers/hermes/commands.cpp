// The nine configuration commands of the Hermes settings page: which top-level keys they
// touch, the shapes they write and how a change is merged into what the file holds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/runtime.h"
#include "drivers/hermes/components.h"
#include "drivers/hermes/detect.h"
#include "drivers/hermes/hermes.h"

namespace tw::hermes {

namespace {

// The edits below read, change and rewrite the user's files. They run on the blocking
// pool, no longer one at a time on the main strand, so this keeps two edits of one file
// from losing each other's change.
std::mutex g_edit_mu;

using Json = nlohmann::json;

Json json_of(const YamlValue& v) { return v.to_json().value_or(Json()); }

YamlValue string_list(const std::vector<std::string>& names) {
  std::vector<YamlValue> items;
  for (const auto& n : names) items.push_back(YamlValue::string(n));
  return YamlValue::sequence(std::move(items));
}

// Sets one entry of a section that must already be a mapping; `missing` decides what an
// absent or non-mapping section becomes (or throws).
void set_section_entry(std::string_view section, std::string_view entry, YamlValue value,
                       const std::function<YamlValue(const YamlValue&)>& missing) {
  hermes_yaml_update(hermes_config_path(), section, [&](const YamlValue& cur) -> std::optional<YamlValue> {
    YamlValue next = cur.is_map() ? cur : missing(cur);
    next.insert(entry, std::move(value));
    return next;
  });
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("hermes_page_status", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> boost::asio::awaitable<dispatch::Reply> {
      auto guard = app->try_state<platform::OrphanGuard>();
      auto job = [guard]() -> boost::asio::awaitable<std::string> { co_return detect_hermes(guard).dump(); };
      std::string text = co_await boost::asio::co_spawn(app->blocking(), job, boost::asio::use_awaitable);
      co_return dispatch::Reply::json_text(std::move(text));
    };
  });

  // The two installs and the gateway run on the blocking pool; their failure text is the
  // command's error as it stands.
  auto install = [&d](std::string_view name, std::string_view key, bool lsp) {
    d.on_async(name, [key = std::string(key), lsp](dispatch::Args& a) -> dispatch::AsyncBody {
      std::string what = a.text(key);
      dispatch::App* app = &a.app();
      return [app, what, lsp]() -> boost::asio::awaitable<Json> {
        InstallContext ctx;
        ctx.guard = app->try_state<platform::OrphanGuard>();
        ctx.timeout = hermes_install_timeout();
        ctx.emit = [app](const std::string& id, Json payload) {
          app->events().emit("hermes/component/" + id, std::move(payload));
        };
        auto job = [what, lsp, ctx]() -> boost::asio::awaitable<void> {
          if (lsp) {
            install_hermes_lsp_server(what, ctx);
          } else {
            install_hermes_component(what, ctx);
          }
          co_return;
        };
        co_await boost::asio::co_spawn(app->blocking(), job, boost::asio::use_awaitable);
        co_return Json();
      };
    });
  };
  install("hermes_component_install", "component", false);
  install("hermes_lsp_install", "server", true);

  d.on_async("hermes_gateway_action", [](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string action = a.text("action");
    dispatch::App* app = &a.app();
    return [app, action]() -> boost::asio::awaitable<Json> {
      auto guard = app->try_state<platform::OrphanGuard>();
      auto job = [action, guard]() -> boost::asio::awaitable<HermesRun> { co_return run_hermes_gateway(action, guard); };
      HermesRun run = co_await boost::asio::co_spawn(app->blocking(), job, boost::asio::use_awaitable);
      if (!run.ok) throw std::runtime_error(run.text);
      co_return Json(run.text);
    };
  });

  d.on_blocking("hermes_config_get", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string key = a.text("key");
    return [key] { return json_of(hermes_config_read_key(key)); };
  });

  d.on_blocking("hermes_config_set", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string key = a.text("key");
    Json value = a.value("value");
    return [key, value] {
      std::lock_guard edit(g_edit_mu);
      if (key != "web" && key != "tts" && key != "stt" && key != "terminal") {
        throw AppError::invalid("hermes_config_set 不允许写顶层键: " + key);
      }
      YamlValue next = yaml_from_json(value);
      hermes_yaml_update(hermes_config_path(), key, [&](const YamlValue& cur) -> std::optional<YamlValue> {
        if (next.is_null() || !cur.is_map() || !next.is_map()) return next;
        // One level deep: a nested mapping replaces the one in the file whole.
        YamlValue merged = cur;
        for (auto& e : next.entries()) merged.insert(e.key.text(), e.value);
        return merged;
      });
      return Json();
    };
  });

  d.on_blocking("hermes_toolset_get", [](dispatch::Args&) -> dispatch::SyncBody {
    return [] {
      YamlValue platform = hermes_config_read_key("platform_toolsets");
      YamlValue agent = hermes_config_read_key("agent");
      const YamlValue* cli = platform.find("cli");
      const YamlValue* disabled = agent.find("disabled_toolsets");
      return Json{{"cli_toolsets", cli ? json_of(*cli) : Json()},
                  {"disabled_toolsets", disabled ? json_of(*disabled) : Json()}};
    };
  });

  d.on_blocking("hermes_toolset_set_cli", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::vector<std::string> toolsets = a.text_list("toolsets");
    return [toolsets] {
      std::lock_guard edit(g_edit_mu);
      set_section_entry("platform_toolsets", "cli", string_list(toolsets), [](const YamlValue&) -> YamlValue {
        throw AppError::invalid("platform_toolsets 不是 mapping");
      });
      return Json();
    };
  });

  d.on_blocking("hermes_toolset_set_disabled", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::vector<std::string> disabled = a.text_list("disabled");
    return [disabled] {
      std::lock_guard edit(g_edit_mu);
      set_section_entry("agent", "disabled_toolsets", string_list(disabled),
                        [](const YamlValue&) { return YamlValue::mapping(); });
      return Json();
    };
  });

  d.on_blocking("hermes_delegation_get", [](dispatch::Args&) -> dispatch::SyncBody {
    return [] { return json_of(hermes_config_read_key("delegation")); };
  });

  d.on_blocking("hermes_delegation_set", [](dispatch::Args& a) -> dispatch::SyncBody {
    Json patch = a.value("patch");
    return [patch] {
      std::lock_guard edit(g_edit_mu);
      hermes_yaml_update(hermes_config_path(), "delegation", [&](const YamlValue& cur) -> std::optional<YamlValue> {
        if (!patch.is_object()) throw AppError::invalid("delegation patch 必须是对象");
        YamlValue next = cur.is_map() ? cur : YamlValue::mapping();
        for (const auto& [k, v] : patch.items()) {
          if (v.is_null()) {
            next.swap_remove(k);
          } else {
            next.insert(k, yaml_from_json(v));
          }
        }
        return next;
      });
      return Json();
    };
  });

  d.on_blocking("hermes_env_set", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string key = a.text("key");
    std::string value = a.text("value");
    return [key, value] {
      std::lock_guard edit(g_edit_mu);
      env_file_set(hermes_env_path(), key, value);
      return Json();
    };
  });

  d.on_blocking("hermes_env_unset", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string key = a.text("key");
    return [key] {
      std::lock_guard edit(g_edit_mu);
      env_file_unset(hermes_env_path(), key);
      return Json();
    };
  });
}

}  // namespace tw::hermes
