// The background-task record every driver reports through `bgtask/changed`: a task's class
// read from its kind and description, and the event a record becomes.
#include "drivers/agent_io/bg_task.h"

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"

namespace tw::agent_io {

namespace {

// Splits on Unicode white space. Beyond ASCII this covers the spaces a shell description
// can carry (no-break, ideographic, the U+2000 block, line and paragraph separators).
std::vector<std::string> split_white(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      flush();
      ++i;
      continue;
    }
    size_t width = 0;
    if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0x85 ||
                                          static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
      width = 2;
    } else if (c == 0xE1 && s.substr(i, 3) == "\xE1\x9A\x80") {
      width = 3;
    } else if (c == 0xE2 && i + 2 < s.size()) {
      unsigned char b1 = s[i + 1], b2 = s[i + 2];
      if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) width = 3;
      if (b1 == 0x81 && b2 == 0x9F) width = 3;
    } else if (c == 0xE3 && s.substr(i, 3) == "\xE3\x80\x80") {
      width = 3;
    }
    if (width) {
      flush();
      i += width;
      continue;
    }
    cur += s[i++];
  }
  flush();
  return out;
}

std::optional<uint16_t> port_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::pair<BgTaskClass, std::optional<uint16_t>> classify_bg_task(std::string_view kind,
                                                                 std::string_view description) {
  if (kind == "local_workflow" || kind == "local_agent") return {BgTaskClass::kTask, std::nullopt};
  auto tokens = split_white(description);
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string_view t = tokens[i];
    std::optional<uint16_t> port;
    if ((t == "-p" || t == "--port") && i + 1 < tokens.size()) {
      port = port_number(tokens[i + 1]);
    } else if (t.size() > 1 && t[0] == ':') {
      port = port_number(t.substr(1));
    } else if (t.size() > 7 && t.substr(0, 7) == "--port=") {
      port = port_number(t.substr(7));
    }
    if (port) return {BgTaskClass::kService, port};
  }
  static constexpr std::string_view kServiceWords[] = {"dev", "serve", "start", "watch", "preview", "http.server"};
  for (const auto& word : split_white(ascii_lower(description))) {
    size_t start = 0;
    for (;;) {
      size_t colon = word.find(':', start);
      std::string_view piece = std::string_view(word).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      for (auto w : kServiceWords) {
        if (piece == w) return {BgTaskClass::kService, std::nullopt};
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return {BgTaskClass::kTask, std::nullopt};
}

state::BgTaskEvent bg_task_event(int64_t task_id, std::string_view bg_task_id, const BgTask& task,
                                 const std::optional<std::string>& summary) {
  state::BgTaskEvent e;
  e.task_id = task_id;
  e.bg_task_id = std::string(bg_task_id);
  e.tool_use_id = task.tool_use_id;
  e.kind = task.kind;
  e.task_class = task.cls == BgTaskClass::kService ? "service" : "task";
  e.description = task.description;
  e.status = task.status;
  e.port = task.port;
  e.summary = summary;
  e.output_file = task.output_file;
  e.name = task.name;
  return e;
}

void BgTaskListeners::set_bridge(Listener listener) {
  auto next = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
  std::lock_guard lock(mu_);
  bridge_ = std::move(next);
}

void BgTaskListeners::notify(const nlohmann::json& payload) const {
  std::shared_ptr<const Listener> bridge;
  {
    std::lock_guard lock(mu_);
    bridge = bridge_;
  }
  if (!bridge) return;
  try {
    (*bridge)(payload);
  } catch (const std::exception& e) {
    log_line("[bgtask]", std::string("bridge push failed: ") + e.what());
  }
}

std::shared_ptr<BgTaskListeners> bg_task_listeners(dispatch::App& app) {
  if (auto l = app.try_state<BgTaskListeners>()) return l;
  app.manage(std::make_shared<BgTaskListeners>());
  return app.try_state<BgTaskListeners>();  // a racing first registration wins; both see the same
}

}  // namespace tw::agent_io
