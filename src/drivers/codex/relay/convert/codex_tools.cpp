// Codex's tool declarations offered to a Chat Completions provider as function tools, and
// the map that turns the provider's calls of them back into Codex's own tools: function
// and namespace tools keep their names (joined), freeform and hosted tools take one
// string `input`, and apply_patch becomes five structured patch tools.
#include <set>

#include "base/json/limited.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/relay/convert/convert.h"

namespace tw::codex::relay {

namespace {

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string str_or_empty(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_hosted(std::string_view type) {
  return type == "web_search" || type == "local_shell" || type == "tool_search" ||
         type == "computer_use";
}

std::string tool_name_or_type(const Json& el, const std::string& type) {
  std::string n = str_or_empty(el, "name");
  return n.empty() ? type : n;
}

bool is_apply_patch_grammar(const Json& el) {
  const Json* format = member(el, "format");
  if (!format || !format->is_object()) return false;
  const Json* def = member(*format, "definition");
  if (!def || !def->is_string()) return false;
  const auto& d = def->get_ref<const std::string&>();
  return d.find("begin_patch") != std::string::npos && d.find("end_patch") != std::string::npos &&
         d.find("add_hunk") != std::string::npos;
}

constexpr const char* kPatchSuffixes[] = {"_add_file", "_delete_file", "_update_file",
                                          "_replace_file", "_batch"};

Json object_schema(Json properties, Json required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

Json described_string(std::string_view description) {
  Json s{{"type", "string"}};
  if (!description.empty()) s["description"] = std::string(description);
  return s;
}

std::vector<Json> structured_patch_tools(const std::string& name, const std::string& description) {
  auto desc = [&](std::string_view op, std::string_view fallback) {
    if (description.empty()) return std::string(fallback);
    return description + " (proxy action: " + std::string(op) + ")";
  };
  Json path = described_string("Target file path.");
  Json operation = object_schema(
      Json{{"type", Json{{"type", "string"},
                         {"enum", {"add_file", "delete_file", "update_file", "replace_file"}}}},
           {"path", Json{{"type", "string"}}},
           {"move_to",
            described_string("Optional destination path for move operations (update_file only).")},
           {"content", described_string("Full file content for add_file / replace_file.")},
           {"hunks", update_hunks_schema()}},
      Json::array({"type", "path"}));
  std::vector<Json> out;
  out.push_back(make_chat_function_tool(
      name + "_add_file",
      desc("add_file", "Create one new file by providing a target path and full file content."),
      object_schema(
          Json{{"path", path},
               {"content", described_string("Full file content without patch '+' prefixes.")}},
          Json::array({"path", "content"}))));
  out.push_back(make_chat_function_tool(
      name + "_delete_file", desc("delete_file", "Delete one file by providing a target path."),
      object_schema(Json{{"path", path}}, Json::array({"path"}))));
  out.push_back(make_chat_function_tool(
      name + "_update_file", desc("update_file", "Edit one existing file with structured hunks."),
      object_schema(
          Json{{"path", path},
               {"move_to", described_string("Optional destination path for move operations.")},
               {"hunks", update_hunks_schema()}},
          Json::array({"path", "hunks"}))));
  out.push_back(make_chat_function_tool(
      name + "_replace_file",
      desc("replace_file",
           "Replace one existing file by providing a target path and full new file content."),
      object_schema(
          Json{{"path", path}, {"content", described_string("Full replacement content.")}},
          Json::array({"path", "content"}))));
  out.push_back(make_chat_function_tool(
      name + "_batch", desc("batch", "Edit files by providing structured JSON patch operations."),
      object_schema(
          Json{{"operations", Json{{"type", "array"},
                                   {"description", "Ordered list of file patch operations."},
                                   {"items", operation}}}},
          Json::array({"operations"}))));
  return out;
}

std::string tool_chat_name(const Json& tool) {
  const Json* fn = member(tool, "function");
  return fn ? str_or_empty(*fn, "name") : std::string();
}

}  // namespace

Json update_hunks_schema() {
  Json line =
      object_schema(Json{{"op", Json{{"type", "string"}, {"enum", {"context", "add", "remove"}}}},
                         {"text", Json{{"type", "string"}}}},
                    Json::array({"op", "text"}));
  Json hunk = object_schema(Json{{"context", described_string("Optional @@ context header text.")},
                                 {"lines", Json{{"type", "array"}, {"items", std::move(line)}}}},
                            Json::array({"lines"}));
  return Json{{"type", "array"},
              {"description", "Structured update hunks (required when type=update_file)."},
              {"items", std::move(hunk)}};
}

Json make_chat_function_tool(std::string_view name, std::string_view description, Json parameters) {
  return Json{{"type", "function"},
              {"function", Json{{"name", std::string(name)},
                                {"description", std::string(description)},
                                {"parameters", std::move(parameters)}}}};
}

Json freeform_chat_tool(std::string_view name, std::string_view description) {
  std::string d =
      description.empty()
          ? "FREEFORM custom tool: " + std::string(name) + ". Put only the tool input text here."
          : std::string(description) +
                "\n\nThis is a FREEFORM tool. Do not wrap the input in JSON or markdown.";
  Json params =
      object_schema(Json{{"input", described_string("Raw freeform input for this custom tool.")}},
                    Json::array({"input"}));
  return make_chat_function_tool(name, d, std::move(params));
}

std::vector<Json> codex_tools_to_chat_tools(const Json& tools, RelayToolMap& map) {
  std::vector<Json> out;
  if (!tools.is_array()) return out;
  for (const Json& el : tools) {
    if (el.is_string()) {
      const std::string& s = el.get_ref<const std::string&>();
      if (s.empty()) continue;
      if (s.starts_with("apply_patch_") && patch_op_from_tool_name(s)) {
        map.custom_tools[s] = RelayCustomTool{"apply_patch", true};
      } else {
        map.custom_tools[s] = RelayCustomTool{s, false};
      }
      map.has_custom_tools = true;
      continue;
    }
    const Json* t = member(el, "type");
    if (!t || !t->is_string()) continue;
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "function") {
      std::string n = str_or_empty(el, "name");
      if (!n.empty()) map.namespaced_functions[n] = RelayFunctionOrigin{"", n};
    } else if (type == "custom") {
      std::string n = str_or_empty(el, "name");
      if (n.empty()) continue;
      bool patch = n == "apply_patch" || is_apply_patch_grammar(el);
      map.custom_tools[n] = RelayCustomTool{n, patch};
      if (patch) {
        for (const char* suffix : kPatchSuffixes)
          map.custom_tools[n + suffix] = RelayCustomTool{n, true};
      }
      map.has_custom_tools = true;
    } else if (type == "namespace") {
      std::string ns = str_or_empty(el, "name");
      const Json* inner = member(el, "tools");
      if (!inner || !inner->is_array()) continue;
      for (const Json& f : *inner) {
        if (str_or_empty(f, "type") != "function") continue;
        std::string fname = str_or_empty(f, "name");
        if (fname.empty()) continue;
        std::string c = join_tool_namespace(ns, fname);
        auto it = map.namespaced_functions.find(c);
        if (it == map.namespaced_functions.end() || !it->second.ns.empty()) {
          map.namespaced_functions[c] = RelayFunctionOrigin{ns, fname};
          map.has_namespaced_functions = true;
        }
      }
    } else if (is_hosted(type)) {
      std::string n = tool_name_or_type(el, type);
      map.custom_tools[n] = RelayCustomTool{n, false};
      map.has_custom_tools = true;
    }
  }

  // A provider refuses a request that offers two functions of one name, so a later tool
  // whose chat name is already offered is left out (the first one stays).
  std::set<std::string, std::less<>> offered;
  auto offer = [&](Json tool) {
    std::string name = tool_chat_name(tool);
    if (!offered.insert(name).second) return;
    out.push_back(std::move(tool));
  };
  for (const Json& el : tools) {
    if (el.is_string()) {
      const std::string& s = el.get_ref<const std::string&>();
      if (!s.empty()) offer(freeform_chat_tool(s, ""));
      continue;
    }
    const Json* t = member(el, "type");
    if (!t || !t->is_string()) continue;
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "function") {
      FunctionToolParts parts = function_tool_parts(el);
      if (parts.name.empty()) continue;
      Json fn{{"name", parts.name}, {"parameters", std::move(parts.parameters)}};
      if (!parts.description.empty()) fn["description"] = parts.description;
      offer(Json{{"type", "function"}, {"function", std::move(fn)}});
    } else if (type == "custom" || is_hosted(type)) {
      std::string n = tool_name_or_type(el, type);
      std::string d = str_or_empty(el, "description");
      auto it = map.custom_tools.find(n);
      if (it != map.custom_tools.end() && it->second.is_apply_patch) {
        for (Json& tool : structured_patch_tools(n, d)) offer(std::move(tool));
      } else {
        offer(freeform_chat_tool(n, d));
      }
    } else if (type == "namespace") {
      std::string ns = str_or_empty(el, "name");
      std::string nd = store::trim_unicode(str_or_empty(el, "description"));
      const Json* inner = member(el, "tools");
      if (!inner || !inner->is_array()) continue;
      for (const Json& f : *inner) {
        if (str_or_empty(f, "type") != "function") continue;
        FunctionToolParts parts = function_tool_parts(f);
        if (parts.name.empty()) continue;
        std::string c = join_tool_namespace(ns, parts.name);
        auto it = map.namespaced_functions.find(c);
        if (!ns.empty() && it != map.namespaced_functions.end() && it->second.ns.empty()) continue;
        std::string fd = store::trim_unicode(parts.description);
        std::string d = nd.empty() ? fd : fd.empty() ? nd : nd + "\n\n" + fd;
        Json fn{{"name", c}, {"parameters", std::move(parts.parameters)}};
        if (!d.empty()) fn["description"] = d;
        offer(Json{{"type", "function"}, {"function", std::move(fn)}});
      }
    }
  }
  return out;
}

ChatCall custom_call_to_chat_call(std::string_view name, std::string_view text) {
  ChatCall out;
  bool patch = name == "apply_patch" || (text.find("*** Begin Patch") != std::string_view::npos &&
                                         text.find("*** End Patch") != std::string_view::npos);
  if (patch) {
    bool add = text.find("*** Add File:") != std::string_view::npos;
    bool del = text.find("*** Delete File:") != std::string_view::npos;
    bool upd = text.find("*** Update File:") != std::string_view::npos;
    int count = int(add) + int(del) + int(upd);
    std::string op = count != 1 ? "batch" : add ? "add_file" : del ? "delete_file" : "update_file";
    out.name = "apply_patch_" + op;
  } else {
    out.name = std::string(name);
  }
  out.arguments =
      Json{{"input", std::string(text)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

// ---------------------------------------------------------------------------------------
// Tool-call items

std::string custom_tool_name(const RelayToolMap& map, std::string_view chat_name) {
  auto it = map.custom_tools.find(chat_name);
  return it == map.custom_tools.end() ? std::string(chat_name) : it->second.codex_tool_name;
}

std::optional<RelayFunctionOrigin> function_origin(const RelayToolMap& map,
                                                   std::string_view chat_name) {
  auto it = map.namespaced_functions.find(chat_name);
  if (it == map.namespaced_functions.end() || it->second.ns.empty()) return std::nullopt;
  RelayFunctionOrigin o = it->second;
  if (o.name.empty()) o.name = std::string(chat_name);
  return o;
}

std::string custom_tool_input(const RelayToolMap& map, std::string_view chat_name,
                              const Json& arguments) {
  auto compact = [&] {
    try {
      return arguments.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
      return std::string("{}");
    }
  };
  auto it = map.custom_tools.find(chat_name);
  if (it == map.custom_tools.end()) return compact();
  if (it->second.is_apply_patch) return patch_ops_to_patch_text(chat_name, arguments);
  if (arguments.is_object()) {
    auto in = arguments.find("input");
    if (in != arguments.end() && in->is_string()) return in->get<std::string>();
  }
  return compact();
}

Json function_call_item(std::string_view call_id, std::string_view name, std::string_view ns,
                        std::string_view arguments, std::string_view status) {
  Json item{{"id", "fc_" + std::string(call_id)}, {"type", "function_call"},
            {"status", std::string(status)},      {"arguments", std::string(arguments)},
            {"call_id", std::string(call_id)},    {"name", std::string(name)}};
  if (!ns.empty()) item["namespace"] = std::string(ns);
  return item;
}

Json custom_tool_call_item(std::string_view call_id, std::string_view name, std::string_view input,
                           std::string_view status) {
  return Json{{"id", "ctc_" + std::string(call_id)}, {"type", "custom_tool_call"},
              {"status", std::string(status)},       {"call_id", std::string(call_id)},
              {"name", std::string(name)},           {"input", std::string(input)}};
}

Json relay_tool_call_item(const RelayToolMap& map, std::string_view call_id,
                          std::string_view chat_name, std::string_view arguments,
                          std::string_view status) {
  if (map.custom_tools.count(chat_name)) {
    Json args = tw::json::parse_limited<Json>(arguments, false);
    if (args.is_discarded()) args = Json::object();
    return custom_tool_call_item(call_id, custom_tool_name(map, chat_name),
                                 custom_tool_input(map, chat_name, args), status);
  }
  if (auto origin = function_origin(map, chat_name)) {
    return function_call_item(call_id, origin->name, origin->ns, arguments, status);
  }
  return function_call_item(call_id, chat_name, "", arguments, status);
}

}  // namespace tw::codex::relay
