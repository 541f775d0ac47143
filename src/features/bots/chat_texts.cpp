#include "features/bots/chat_texts.h"

#include <charconv>

#include "base/core/core.h"
#include "store/providers.h"

namespace tw::bots {

namespace {

// The code point at s[i] and its length; an invalid byte reads as itself with length 1,
// which is never white space.
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t i) {
  size_t n = utf8_sequence_length(s, i);
  if (n == 0) return {0xFFFD, 1};
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t c = n == 1 ? b(0)
             : n == 2 ? char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F)
             : n == 3 ? char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F)
                      : char32_t(b(0) & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 |
                            (b(3) & 0x3F);
  return {c, n};
}

bool is_command(const BotInput& input, std::initializer_list<std::string_view> names) {
  const auto* cmd = std::get_if<InputCommand>(&input);
  if (!cmd) return false;
  for (std::string_view n : names) {
    if (cmd->name == n) return true;
  }
  return false;
}

}  // namespace

BotInput parse_bot_input(std::string_view text) {
  const std::string trimmed = store::trim_unicode(text);
  std::string_view t = trimmed;
  if (t.empty()) return InputText{};
  if (t.front() == '/') {
    for (size_t i = 0; i < t.size();) {
      auto [c, n] = code_point_at(t, i);
      if (is_unicode_white_space(c)) return InputCommand{std::string(t.substr(0, i)), store::trim_unicode(t.substr(i + n))};
      i += n;
    }
    return InputCommand{std::string(t), {}};
  }
  bool digit = false, only_allowed = true;
  for (size_t i = 0; i < t.size() && only_allowed;) {
    auto [c, n] = code_point_at(t, i);
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != ',' && !is_unicode_white_space(c)) {
      only_allowed = false;
    }
    i += n;
  }
  if (digit && only_allowed) {
    InputNumbers out;
    size_t start = 0;
    while (start <= t.size()) {
      size_t comma = t.find(',', start);
      const std::string piece =
          store::trim_unicode(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.values.push_back(v);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (!out.values.empty()) return out;
  }
  return InputText{std::string(t)};
}

InputGate gate_bot_input(bool workspace_bound, int task_state, const BotInput& input) {
  if (is_command(input, {"/help", "/帮助", "/状态", "/status"})) return GatePass{};
  if (!workspace_bound) {
    if (is_command(input, {"/项目", "/工作区"})) return GatePass{};
    return GateRefuse{"请先用 /工作区 绑定一个工作区。"};
  }
  if (task_state == 0) return GatePass{};
  if (is_command(input, {"/stop", "/停止"})) return GatePass{};
  if (task_state == 1) return GateRefuse{"当前任务正在运行，稍后再试，或使用 /停止 停止当前任务。"};
  if (std::holds_alternative<InputNumbers>(input)) return GateAnswer{};
  return GateRefuse{"请先回答上面的问题（回数字），或 /停止。"};
}

std::string numbered_menu(std::string_view title, std::span<const std::string> items) {
  std::string out(title);
  out += "\n0. 取消\n";
  for (size_t i = 0; i < items.size(); ++i) out += std::to_string(i + 1) + ". " + items[i] + "\n";
  out += "回复数字选择，0 取消。";
  return out;
}

std::string bot_help_text() {
  return "TarnWheel 机器人命令：\n"
         "/帮助 — 查看这份说明\n"
         "/状态 — 查看工作区、模型和任务状态\n"
         "/新建 / //clear — 开始新的任务\n"
         "/工作区 — 切换工作区\n"
         "/模型 — 切换模型\n"
         "/模式 — 查看运行模式\n"
         "/思考 — 切换思考级别\n"
         "/回复 — 切换回复详细程度\n"
         "/停止 — 停止当前任务";
}

std::string bot_mode_text() { return "运行模式：bypassPermissions（已固定，不可修改）"; }

store::Model model_from_choice(std::string_view name) {
  if (name == "fable") return store::Model::kFable;
  if (name == "opus") return store::Model::kOpus;
  if (name == "haiku") return store::Model::kHaiku;
  return store::Model::kSonnet;
}

store::Effort effort_from_choice(std::string_view name) {
  if (name == "low") return store::Effort::kLow;
  if (name == "high") return store::Effort::kHigh;
  if (name == "xhigh") return store::Effort::kXhigh;
  if (name == "max") return store::Effort::kMax;
  if (name == "ultracode") return store::Effort::kUltracode;
  return store::Effort::kMedium;
}

}  // namespace tw::bots
