#include "features/bridge/requests/request.h"

#include "base/json/json.h"

namespace tw::bridge {

namespace {

namespace json = tw::json;
using json::Node;

// A value passed on as it is. Repeated keys inside keep the last one, as a map would.
Json to_value(const Node& n) {
  switch (n.kind) {
    case json::Kind::kNull: return nullptr;
    case json::Kind::kBool: return n.boolean;
    case json::Kind::kUnsigned: return n.u;
    case json::Kind::kSigned: return n.i;
    case json::Kind::kFloat: return n.f;
    case json::Kind::kString: return n.str;
    case json::Kind::kArray: {
      Json a = Json::array();
      for (const auto& item : n.items) a.push_back(to_value(item));
      return a;
    }
    case json::Kind::kObject: {
      Json o = Json::object();
      for (const auto& m : n.members) o[m.key] = to_value(m.value);
      return o;
    }
  }
  return nullptr;
}

// The same for content parts and segments, whose own reader must see a repeated key.
Json to_strict_value(const Node& n) {
  if (n.kind == json::Kind::kObject) {
    Json o = Json::object();
    for (const auto& m : n.members) {
      if (o.contains(m.key)) throw json::Error("duplicate field `" + m.key + "`", {});
      o[m.key] = to_strict_value(m.value);
    }
    return o;
  }
  if (n.kind == json::Kind::kArray) {
    Json a = Json::array();
    for (const auto& item : n.items) a.push_back(to_strict_value(item));
    return a;
  }
  return to_value(n);
}

template <class T>
auto list_of(T read) {
  return [read](const Node& n) {
    if (n.kind != json::Kind::kArray) json::fail_invalid_type(n, "a sequence");
    return read(to_strict_value(n), session::TagSource::kBuffered);
  };
}

store::PermissionMode read_mode(const Node& n) {
  return static_cast<store::PermissionMode>(json::as_variant(n, store::WireNames<store::PermissionMode>::names));
}

BridgeRequest read_kind(size_t tag, const Node& n) {
  json::Record r(std::string(kRequestTags[tag]));
  auto rid = [&](std::string& out) { r.required("request_id", out, json::as_string); };
  auto value = [](Json& out) { return [&out](const Node& x) { out = to_value(x); }; };
  switch (tag) {
    case 0: {
      req::UserText k;
      r.required("text", k.text, json::as_string)
          .optional("task_id", k.task_id, json::as_i64)
          .optional("workspace_id", k.workspace_id, json::as_i64)
          .optional("client_ref", k.client_ref, json::as_string)
          .defaulted("parts", [&](const Node& x) {
            k.parts = list_of([](const Json& v, session::TagSource s) { return session::deserialize_message_parts(v, s); })(x);
          })
          .defaulted("segments", [&](const Node& x) {
            k.segments =
                list_of([](const Json& v, session::TagSource s) { return session::deserialize_display_segments(v, s); })(x);
          })
          .optional("config", [&](const Node& x) {
            if (x.kind == json::Kind::kNull) k.config.reset(); else k.config = to_value(x);
          });
      r.read(n);
      return k;
    }
    case 1: {
      req::ListWorkspaces k;
      rid(k.request_id);
      r.read(n);
      return k;
    }
    case 2: {
      req::ListTasks k;
      rid(k.request_id);
      r.required("workspace_id", k.workspace_id, json::as_i64).read(n);
      return k;
    }
    case 3: {
      req::OpenTask k;
      rid(k.request_id);
      r.required("task_id", k.task_id, json::as_i64)
          .optional("before_ord", k.before_ord, json::as_u64)
          .required("limit", k.limit, json::as_u32)
          .read(n);
      return k;
    }
    case 4: {
      req::CloseTask k;
      r.required("task_id", k.task_id, json::as_i64).read(n);
      return k;
    }
    case 5: {
      req::ListCommands k;
      rid(k.request_id);
      r.required("workspace_id", k.workspace_id, json::as_i64)
          .optional("task_id", k.task_id, json::as_i64)
          .optional("cli_kind", k.cli_kind, json::as_string)
          .read(n);
      return k;
    }
    case 6: {
      req::SearchFiles k;
      rid(k.request_id);
      r.required("workspace_id", k.workspace_id, json::as_i64)
          .required("query", k.query, json::as_string)
          .required("limit", k.limit, json::as_u32)
          .optional("task_id", k.task_id, json::as_i64)
          .read(n);
      return k;
    }
    case 7: {
      req::UpdateTaskConfig k;
      rid(k.request_id);
      r.required("task_id", k.task_id, json::as_i64).required("patch", value(k.patch)).read(n);
      return k;
    }
    case 8: {
      req::ListTaskConfigOptions k;
      rid(k.request_id);
      r.read(n);
      return k;
    }
    case 9: {
      req::AnswerQuestion k;
      rid(k.request_id);
      r.required("task_id", k.task_id, json::as_i64)
          .required("control_id", k.control_id, json::as_string)
          .required("questions", value(k.questions))
          .required("answers", value(k.answers))
          .read(n);
      return k;
    }
    case 10: {
      req::DiscussQuestion k;
      rid(k.request_id);
      r.required("task_id", k.task_id, json::as_i64)
          .required("control_id", k.control_id, json::as_string)
          .required("questions", value(k.questions))
          .required("selected", value(k.selected))
          .read(n);
      return k;
    }
    case 11: {
      req::RespondPermission k;
      rid(k.request_id);
      r.required("task_id", k.task_id, json::as_i64)
          .required("control_id", k.control_id, json::as_string)
          .required("behavior", k.behavior, json::as_string)
          .optional("message", k.message, json::as_string)
          .optional("plan_next_mode", k.plan_next_mode, read_mode)
          .optional("option_id", k.option_id, json::as_string)
          .read(n);
      return k;
    }
    case 12: {
      req::InterruptTask k;
      r.required("task_id", k.task_id, json::as_i64).read(n);
      return k;
    }
    default: {
      req::ReadWorkflowAgentTranscript k;
      rid(k.request_id);
      r.required("task_id", k.task_id, json::as_i64).required("agent_id", k.agent_id, json::as_string).read(n);
      return k;
    }
  }
}

}  // namespace

std::optional<BridgeRequest> parse_bridge_request(std::string_view payload) {
  try {
    Node root = json::parse(payload);
    if (root.kind != json::Kind::kObject) return std::nullopt;
    const Node* tag = nullptr;
    for (const auto& m : root.members) {
      if (m.key != "t") continue;
      if (tag) return std::nullopt;
      tag = &m.value;
    }
    if (!tag || tag->kind != json::Kind::kString) return std::nullopt;
    size_t index = json::variant_from_str(tag->str, kRequestTags);
    return read_kind(index, root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> reply_id_of(const BridgeRequest& r) {
  return std::visit(
      [](const auto& k) -> std::optional<std::string> {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, req::UserText>) {
          return k.client_ref;
        } else if constexpr (std::is_same_v<T, req::CloseTask> || std::is_same_v<T, req::InterruptTask>) {
          return std::nullopt;
        } else {
          return k.request_id;
        }
      },
      r);
}

}  // namespace tw::bridge
