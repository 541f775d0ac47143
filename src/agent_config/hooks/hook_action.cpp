// The JSON forms of one hook handler.
#include "agent_config/hooks/hook_action.h"

#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/core/core.h"

namespace tw::hooks {

namespace {

[[noreturn]] void wrong_kind(std::string_view key, std::string_view expected) {
  throw AppError::invalid("hook action `" + std::string(key) + "`: expected " + std::string(expected));
}

std::optional<std::string> opt_text(std::string_view key, const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) wrong_kind(key, "a string");
  return v.get<std::string>();
}

std::optional<std::vector<std::string>> opt_texts(std::string_view key, const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) wrong_kind(key, "a sequence of strings");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) wrong_kind(key, "a sequence of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<bool> opt_bool(std::string_view key, const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) wrong_kind(key, "a boolean");
  return v.get<bool>();
}

}  // namespace

HookAction hook_action_from_json(const Json& value) {
  if (!value.is_object()) throw AppError::invalid("hook action: expected an object");
  HookAction a;
  for (const auto& [key, v] : value.items()) {
    if (key == "type") {
      if (!v.is_string()) wrong_kind(key, "a string");
      a.type = v.get<std::string>();
    } else if (key == "command") {
      a.command = opt_text(key, v);
    } else if (key == "args") {
      a.args = opt_texts(key, v);
    } else if (key == "commandWindows") {
      a.command_windows = opt_text(key, v);
    } else if (key == "shell") {
      a.shell = opt_text(key, v);
    } else if (key == "timeout") {
      if (v.is_null()) continue;
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
        wrong_kind(key, "an integer from 0 to 4294967295");
      }
      uint64_t n = v.get<uint64_t>();
      if (n > std::numeric_limits<uint32_t>::max()) wrong_kind(key, "an integer from 0 to 4294967295");
      a.timeout = static_cast<uint32_t>(n);
    } else if (key == "statusMessage") {
      a.status_message = opt_text(key, v);
    } else if (key == "async") {
      a.async = opt_bool(key, v);
    } else if (key == "asyncRewake") {
      a.async_rewake = opt_bool(key, v);
    } else if (key == "if") {
      a.if_condition = opt_text(key, v);
    } else if (key == "url") {
      a.url = opt_text(key, v);
    } else if (key == "headers") {
      if (v.is_null()) continue;
      if (!v.is_object()) wrong_kind(key, "a map of strings");
      std::map<std::string, std::string> headers;
      for (const auto& [name, hv] : v.items()) {
        if (!hv.is_string()) wrong_kind(key, "a map of strings");
        headers[name] = hv.get<std::string>();
      }
      a.headers = std::move(headers);
    } else if (key == "allowedEnvVars") {
      a.allowed_env_vars = opt_texts(key, v);
    } else if (key == "prompt") {
      a.prompt = opt_text(key, v);
    } else if (key == "model") {
      a.model = opt_text(key, v);
    } else if (key == "server") {
      a.server = opt_text(key, v);
    } else if (key == "tool") {
      a.tool = opt_text(key, v);
    } else if (key == "input") {
      if (!v.is_null()) a.input = v;
    } else {
      a.other[key] = v;
    }
  }
  return a;
}

OrderedJson hook_action_to_ordered_json(const HookAction& a) {
  OrderedJson out;
  out["type"] = a.type;
  auto put = [&](const char* key, const auto& field) {
    if (field) out[key] = *field;
  };
  put("command", a.command);
  put("args", a.args);
  put("commandWindows", a.command_windows);
  put("shell", a.shell);
  put("timeout", a.timeout);
  put("statusMessage", a.status_message);
  put("async", a.async);
  put("asyncRewake", a.async_rewake);
  put("if", a.if_condition);
  put("url", a.url);
  put("headers", a.headers);
  put("allowedEnvVars", a.allowed_env_vars);
  put("prompt", a.prompt);
  put("model", a.model);
  put("server", a.server);
  put("tool", a.tool);
  if (a.input) out["input"] = **a.input;
  for (const auto& [k, v] : a.other) out[k] = *v;
  return out;
}

}  // namespace tw::hooks
