#include "features/bots/chat.h"

#include "features/bots/chat_texts.h"
#include "store/providers.h"
#include "store/workspaces.h"

namespace tw::bots {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kNeedWorkspace = "请先用 /工作区 绑定一个工作区。";
const std::vector<std::string> kClaudeModels = {"opus", "sonnet", "haiku"};
const std::vector<std::string> kThinkingLevels = {"low", "medium", "high", "xhigh", "max", "ultracode"};
const std::vector<std::string> kReplyModes = {"标准回复（只发正文、异常、需要你确认的问题）", "完整回复（额外显示工具调用）"};

std::string default_title(store::BotKind kind) { return kind == store::BotKind::kFeishu ? "飞书任务" : "微信任务"; }

// Whether the task's agent has a session yet, in the session column the task's family
// names for a chat.
bool has_agent_session(const store::Task& t, const driver::FamilySettingsRegistry* families) {
  static const driver::FamilySettings kShared;
  const driver::FamilySettings* family = families ? families->find(t.cli_kind) : nullptr;
  const auto& id = (family ? family : &kShared)->chat_session_id(t);
  return id && !id->empty();
}

std::string model_label(const store::Task& t) {
  if (t.provider_model && !t.provider_model->empty()) return *t.provider_model;
  return std::string(store::to_wire(t.model));
}

std::optional<store::Task> load_task(BotManager& m, std::optional<int64_t> id) {
  if (!id) return std::nullopt;
  try {
    return store::get_task(*m.db()->lock(), *id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<store::Workspace> workspaces(BotManager& m) {
  try {
    return store::list_workspaces(*m.db()->lock());
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<store::ModelProvider> enabled_providers(BotManager& m) {
  std::vector<store::ModelProvider> out;
  try {
    for (auto& p : store::load_model_providers(*m.db()->lock())) {
      if (p.enabled) out.push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    log_line("[bots]", std::string("providers unreadable, none offered: ") + e.what());
  }
  return out;
}

bool full_replies(BotManager& m, const std::string& bot_id, const std::string& chat_key) {
  try {
    return store::get_bot_session_granularity(*m.db()->lock(), bot_id, chat_key) == store::ReplyGranularity::kFull;
  } catch (const std::exception&) {
    return false;
  }
}

std::string cut_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t len = utf8_sequence_length(s, i);
    i += len ? len : 1;
    ++count;
  }
  return std::string(s.substr(0, i));
}

size_t char_count(std::string_view s) {
  size_t i = 0, count = 0;
  while (i < s.size()) {
    size_t len = utf8_sequence_length(s, i);
    i += len ? len : 1;
    ++count;
  }
  return count;
}

void emit_ordered(BotManager& m, std::string_view name, const nlohmann::ordered_json& payload) {
  if (!m.events()) return;
  try {
    m.events()->emit_ordered(name, payload);
  } catch (const std::exception& e) {
    log_line("[bots]", std::string(name) + " not sent: " + e.what());
  }
}

// The question a numbered answer refers to: the first of a list, else the value itself.
const Json& first_question(const Json& questions) {
  return questions.is_array() && !questions.empty() ? questions[0] : questions;
}

// Changes the model settings of a task; none keeps the task's value.
void update_bot_task_model(BotManager& m, int64_t task_id, std::optional<store::Model> model,
                           std::optional<store::Effort> effort,
                           std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> provider) {
  auto c = m.db()->lock();
  store::Task t = store::get_task(*c, task_id);
  store::update_task_model_config(*c, task_id, model.value_or(t.model), effort.value_or(t.effort), t.permission_mode,
                                  provider ? provider->first : t.provider_id,
                                  provider ? provider->second : t.provider_model);
}

// One chat message's handling. Texts are built by plain functions and sent from one
// place, so no temporary lives across a suspension.
class Chat {
 public:
  Chat(BotManager& m, const ChatServices& s, std::string bot_id, const InboundChatMessage& msg)
      : m_(m),
        s_(s),
        bot_(std::move(bot_id)),
        chat_(msg.chat_id),
        reply_to_(msg.reply_to),
        // In a group the code lets in the member who sent it, no one else.
        member_(msg.is_group ? msg.chat_id + "\x1f" + msg.sender_id : std::string()) {}

  asio::awaitable<void> handle(std::string text) {
    std::optional<std::string> out = co_await respond(std::move(text));
    if (out) co_await m_.send_bot_reply(bot_, reply_to_, *out);
  }

 private:
  // The reply to one message, or none.
  asio::awaitable<std::optional<std::string>> respond(std::string text) {
    const BotInput input = parse_bot_input(text);
    // 2-3. Activation.
    if (!activated()) co_return activate(text);
    // 4. A menu answer comes before the admission check.
    const auto* numbers = std::get_if<InputNumbers>(&input);
    const auto pending = m_.sessions().get_pending(bot_, chat_);
    if (numbers && pending && !std::holds_alternative<AwaitAnswer>(*pending)) {
      co_return answer_menu(*pending, numbers->values.front());
    }
    // 5-7. Admission.
    const auto task = m_.session_current_task(bot_, chat_);
    const bool bound = m_.session_current_workspace(bot_, chat_).has_value();
    const int state = task ? m_.get_turn_state(*task) : 0;
    const InputGate gate = gate_bot_input(bound, state, input);
    if (const auto* refuse = std::get_if<GateRefuse>(&gate)) co_return refuse->text;
    if (std::holds_alternative<GateAnswer>(gate)) co_return co_await answer_question(numbers->values);
    if (const auto* cmd = std::get_if<InputCommand>(&input)) {
      if (cmd->name == "/停止" || cmd->name == "/stop") co_return co_await stop();
      co_return command(cmd->name);
    }
    if (numbers) co_return std::string("请先用命令(如 /模型)进入选择，再回数字。");
    co_return co_await drive_text(std::get<InputText>(input).text);
  }

  bool activated() {
    try {
      auto session = store::get_bot_session(*m_.db()->lock(), bot_, member_.empty() ? chat_ : member_);
      return session && session->activated;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The tries are counted per conversation, so a group's members share one bound.
  std::string activate(const std::string& text) {
    const auto attempt = m_.try_activation_code(bot_, chat_, text);
    if (attempt.result == BotManager::ActivationAttempt::kWait) return activation_wait_text(attempt.wait);
    if (attempt.result != BotManager::ActivationAttempt::kActivated) {
      return std::string(member_.empty() ? kNotActivatedText : kMemberNotActivatedText);
    }
    store::BotKind kind = store::BotKind::kWechat;
    try {
      auto c = m_.db()->lock();
      kind = store::get_bot(*c, bot_).kind;
      store::set_bot_session_activated(*c, bot_, chat_, true);
      if (!member_.empty()) store::set_bot_session_activated(*c, bot_, member_, true);
    } catch (const std::exception& e) {
      // The chat is told it is active either way; the next message reads the session again.
      log_line("[bots]", "activation bookkeeping failed (bot " + bot_ + "): " + e.what());
    }
    return activation_text(kind);
  }

  std::string command(const std::string& name) {
    if (name == "/帮助" || name == "/help") return bot_help_text();
    if (name == "/状态" || name == "/status") return status_text();
    if (name == "/新建" || name == "//clear") {
      try {
        restart_session_task(m_, bot_, chat_);
        return "已开始新任务，发送你的需求开始。";
      } catch (const std::exception& e) {
        return std::string("操作失败：") + e.what();
      }
    }
    if (name == "/工作区" || name == "/项目") return open_workspace_menu();
    if (name == "/模型") return open_provider_menu();
    if (name == "/模式") return bot_mode_text();
    if (name == "/思考") {
      auto t = load_task(m_, m_.session_current_task(bot_, chat_));
      m_.sessions().set_pending(bot_, chat_, ChooseThinking{});
      return numbered_menu("当前思考级别：" + (t ? std::string(store::to_wire(t->effort)) : "—"), kThinkingLevels);
    }
    if (name == "/回复") {
      m_.sessions().set_pending(bot_, chat_, ChooseReplyMode{});
      const bool full = full_replies(m_, bot_, chat_);
      return numbered_menu(std::string("当前回复模式：") + (full ? "完整回复" : "标准回复"), kReplyModes);
    }
    return "未知命令，发送 /帮助 查看。";
  }

  std::string status_text() {
    std::optional<store::BotSession> session;
    try {
      session = store::get_bot_session(*m_.db()->lock(), bot_, chat_);
    } catch (const std::exception& e) {
      log_line("[bots]", "bot " + bot_ + ": session unreadable for the status: " + e.what());
    }
    std::string ws = "未绑定";
    if (session && session->current_workspace_id) {
      for (const auto& w : workspaces(m_)) {
        if (w.id == *session->current_workspace_id) ws = w.name;
      }
    }
    auto t = load_task(m_, session ? session->current_task_id : std::nullopt);
    std::string provider = "Claude OAuth";
    if (t && t->provider_id && !t->provider_id->empty()) {
      try {
        provider = store::load_model_provider(*m_.db()->lock(), *t->provider_id).name;
      } catch (const std::exception& e) {
        log_line("[bots]", "provider " + *t->provider_id + " unreadable for the status: " + e.what());
      }
    }
    static const char* kStatus[] = {"空闲", "运行中", "已完成", "出错"};
    const std::string state = !t || !has_agent_session(*t, m_.family_settings()) ? "草稿" : kStatus[static_cast<size_t>(t->status)];
    return "工作区: " + ws + "\n供应商: " + provider + "\n模型: " + (t ? model_label(*t) : "—") + "\n———\n任务: " +
           (t ? t->title : "无") + "\n状态: " + state;
  }

  // Stops the conversation's task through the stop path, whatever its family.
  asio::awaitable<std::optional<std::string>> stop() {
    const auto task = m_.session_current_task(bot_, chat_);
    if (!task || !s_.stop_task) co_return std::nullopt;
    std::string failure;
    try {
      co_await s_.stop_task(*task);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) log_line("[bots]", "stop failed (bot " + bot_ + "): " + failure);
    m_.set_turn_state(*task, 0);
    co_return std::string("已停止当前任务。");
  }

  std::string open_workspace_menu() {
    const auto list = workspaces(m_);
    if (list.empty()) return "还没有工作区，请先在电脑端添加。";
    const auto current = m_.session_current_workspace(bot_, chat_);
    std::string name = "未绑定";
    std::vector<std::string> names;
    for (const auto& w : list) {
      names.push_back(w.name);
      if (current && w.id == *current) name = w.name;
    }
    m_.sessions().set_pending(bot_, chat_, ChooseWorkspace{});
    return numbered_menu("当前工作区：" + name, names);
  }

  std::string open_provider_menu() {
    std::vector<std::string> names = {"Claude OAuth"};
    for (const auto& p : enabled_providers(m_)) names.push_back(p.name);
    auto t = load_task(m_, m_.session_current_task(bot_, chat_));
    m_.sessions().set_pending(bot_, chat_, ChooseProvider{});
    return numbered_menu("当前模型：" + (t ? model_label(*t) : "—"), names);
  }

  std::string answer_menu(const BotPending& pending, uint64_t k) {
    if (k == 0) {
      m_.sessions().clear_pending(bot_, chat_);
      return "已取消。";
    }
    const std::string out_of_range = "无效选择，请回复列表中的数字。";
    const auto task = m_.session_current_task(bot_, chat_);
    if (std::holds_alternative<ChooseWorkspace>(pending)) {
      const auto list = workspaces(m_);
      if (k > list.size()) return out_of_range;
      const store::Workspace& w = list[k - 1];
      try {
        store::set_bot_session_workspace(*m_.db()->lock(), bot_, chat_, w.id);
      } catch (const std::exception& e) {
        log_line("[bots]", "bot " + bot_ + ": workspace choice not stored: " + e.what());
      }
      try {
        restart_session_task(m_, bot_, chat_);
      } catch (const std::exception& e) {
        log_line("[bots]", std::string("切工作区后建任务失败: ") + e.what());
      }
      m_.sessions().clear_pending(bot_, chat_);
      return "已切换到工作区 " + w.name + "。";
    }
    if (std::holds_alternative<ChooseProvider>(pending)) {
      const auto providers = enabled_providers(m_);
      if (k > providers.size() + 1) return out_of_range;
      if (k == 1) {
        m_.sessions().set_pending(bot_, chat_, ChooseModel{std::nullopt});
        return numbered_menu("Claude OAuth 选择模型", kClaudeModels);
      }
      const store::ModelProvider& p = providers[k - 2];
      m_.sessions().set_pending(bot_, chat_, ChooseModel{p.id});
      return numbered_menu(p.name + " 选择模型", p.models);
    }
    if (const auto* model = std::get_if<ChooseModel>(&pending)) {
      std::vector<std::string> options = kClaudeModels;
      if (model->provider_id) {
        options.clear();
        try {
          options = store::load_model_provider(*m_.db()->lock(), *model->provider_id).models;
        } catch (const std::exception& e) {
          log_line("[bots]", "provider " + *model->provider_id + " unreadable, no models offered: " + e.what());
        }
      }
      if (k > options.size()) return out_of_range;
      m_.sessions().clear_pending(bot_, chat_);
      if (!task) return "当前还没有任务，请先发送一条消息开始任务后再切换模型。";
      const std::string& chosen = options[k - 1];
      try {
        if (model->provider_id) {
          update_bot_task_model(m_, *task, store::Model::kSonnet, std::nullopt,
                                std::make_pair(model->provider_id, std::optional<std::string>(chosen)));
        } else {
          update_bot_task_model(m_, *task, model_from_choice(chosen), std::nullopt,
                                std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
        }
      } catch (const std::exception& e) {
        return std::string("切换失败：") + e.what();
      }
      return "已切换模型为 " + chosen + "。";
    }
    if (std::holds_alternative<ChooseThinking>(pending)) {
      if (k > kThinkingLevels.size()) return out_of_range;
      m_.sessions().clear_pending(bot_, chat_);
      if (!task) return "当前还没有任务，请先发送一条消息开始任务后再切换思考级别。";
      const std::string& level = kThinkingLevels[k - 1];
      try {
        update_bot_task_model(m_, *task, std::nullopt, effort_from_choice(level), std::nullopt);
      } catch (const std::exception& e) {
        return std::string("切换失败：") + e.what();
      }
      return "已切换思考级别为 " + level + "。";
    }
    // ChooseReplyMode
    if (k > 2) return out_of_range;
    try {
      store::set_bot_session_granularity(*m_.db()->lock(), bot_, chat_,
                                         k == 1 ? store::ReplyGranularity::kStandard : store::ReplyGranularity::kFull);
    } catch (const std::exception& e) {
      log_line("[bots]", "bot " + bot_ + ": reply mode not stored: " + e.what());
    }
    m_.sessions().clear_pending(bot_, chat_);
    return std::string("已切换回复模式为 ") + (k == 1 ? "标准回复" : "完整回复") + "。";
  }

  asio::awaitable<std::optional<std::string>> answer_question(std::vector<uint64_t> numbers) {
    const auto pending = m_.sessions().get_pending(bot_, chat_);
    const auto* q = pending ? std::get_if<AwaitAnswer>(&*pending) : nullptr;
    const auto task = m_.session_current_task(bot_, chat_);
    if (!q || !task || !s_.answer_question) co_return std::nullopt;
    if (q->questions.is_array() && q->questions.size() >= 2) {
      co_return std::string("这个问题包含多项，暂请在电脑端 GUI 作答。");
    }
    Json answers;
    std::string invalid;
    try {
      answers = answers_for(first_question(q->questions), numbers);
    } catch (const AppError& e) {
      invalid = "无效选择：" + e.text();
    }
    if (!invalid.empty()) co_return invalid;
    // Through the respond core, so every family's question channel answers; a failure
    // keeps the question waiting instead of losing it.
    const std::string request_id = q->request_id;
    Json questions = q->questions;
    std::string failure;
    try {
      co_await s_.answer_question(*task, request_id, std::move(questions), std::move(answers));
    } catch (const std::exception& e) {
      failure = "回答失败：" + std::string(e.what());
    }
    if (!failure.empty()) co_return failure;
    m_.sessions().clear_pending(bot_, chat_);
    m_.set_turn_state(*task, 1);
    co_return std::nullopt;
  }

  // Prepares the turn; the task id, or the reply that refuses it.
  std::variant<int64_t, std::string> prepare_turn(const std::string& text) {
    int64_t task = 0;
    try {
      task = ensure_session_task(m_, bot_, chat_);
    } catch (const std::exception& e) {
      return std::string("操作失败：") + e.what();
    }
    // The first message names a task that still has its default title.
    try {
      auto c = m_.db()->lock();
      const store::BotKind kind = store::get_bot(*c, bot_).kind;
      if (store::get_task(*c, task).title == default_title(kind)) {
        const std::string title = cut_chars(store::trim_unicode(text), 30);
        if (!title.empty()) store::rename_task(*c, task, title);
      }
    } catch (const std::exception& e) {
      log_line("[bots]", "task " + std::to_string(task) + " not named after its first message: " + e.what());
    }
    try {
      store::set_bot_session_context_token(*m_.db()->lock(), bot_, chat_, reply_to_);
    } catch (const std::exception& e) {
      log_line("[bots]", "bot " + bot_ + ": reply context not stored: " + e.what());
    }
    m_.set_turn_state(task, 1);
    m_.set_output_seen(task, 0);
    nlohmann::ordered_json echo;
    echo["taskId"] = task;
    echo["text"] = text;
    emit_ordered(m_, "bot/user_message", echo);
    return task;
  }

  asio::awaitable<std::optional<std::string>> drive_text(std::string text) {
    auto prepared = prepare_turn(text);
    if (auto* refused = std::get_if<std::string>(&prepared)) co_return *refused;
    const int64_t task = std::get<int64_t>(prepared);
    if (!s_.send_text) co_return std::nullopt;
    std::string failure;
    try {
      co_await s_.send_text(task, text);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty()) co_return std::nullopt;
    log_line("[bots]", "drive_message failed (bot " + bot_ + "): " + failure);
    // No turn runs: the chat must not be refused as if one did.
    m_.set_turn_state(task, 0);
    co_return "发送失败：" + failure;
  }

  BotManager& m_;
  const ChatServices& s_;
  std::string bot_, chat_, reply_to_;
  std::string member_;  // the group member's own key; empty outside groups
};

}  // namespace

std::string activation_wait_text(std::chrono::seconds wait) {
  const auto minutes = std::max<int64_t>(1, (wait.count() + 59) / 60);
  return "激活码错误次数过多，请 " + std::to_string(minutes) + " 分钟后再试。";
}

std::string activation_text(store::BotKind kind) {
  // Each bot names itself in its own chat: a Feishu user was never talking to WeChat.
  const std::string_view first = kind == store::BotKind::kFeishu ? "飞书机器人已激活。" : "微信 ClawBot 已激活。";
  return std::string(first) + "\n\n" + bot_help_text() + "\n\n" + std::string(kNeedWorkspace);
}

asio::awaitable<void> handle_inbound_message(BotManager& m, const ChatServices& services, std::string bot_id,
                                             InboundChatMessage msg) {
  Chat chat(m, services, std::move(bot_id), msg);
  co_await chat.handle(msg.text);
}

int64_t ensure_session_task(BotManager& m, const std::string& bot_id, const std::string& chat_key) {
  int64_t task_id = 0, workspace_id = 0;
  {
    auto c = m.db()->lock();
    auto session = store::get_bot_session(*c, bot_id, chat_key);
    if (!session) throw AppError::not_found("bot session");
    if (session->current_task_id) return *session->current_task_id;
    if (!session->current_workspace_id) throw AppError::not_found("未绑定工作区");
    workspace_id = *session->current_workspace_id;
    const store::BotKind kind = store::get_bot(*c, bot_id).kind;
    const store::NewTaskConfig config = BotManager::bot_task_config(
        store::get_new_task_config(*c),
        m.family_settings() ? m.family_settings()->each() : std::vector<const driver::FamilySettings*>{});
    task_id = store::create_task_with_config(*c, workspace_id, default_title(kind), config).id;
    store::set_bot_session_task(*c, bot_id, chat_key, task_id);
  }
  m.sessions().set_task_owner(task_id, bot_id, chat_key);
  nlohmann::ordered_json created;
  created["taskId"] = task_id;
  created["workspaceId"] = workspace_id;
  emit_ordered(m, "task/created", created);
  return task_id;
}

int64_t restart_session_task(BotManager& m, const std::string& bot_id, const std::string& chat_key) {
  if (auto current = m.session_current_task(bot_id, chat_key)) {
    const auto t = load_task(m, current);
    const bool never_used = t && !has_agent_session(*t, m.family_settings());
    m.sessions().clear_task_owner(*current);
    auto c = m.db()->lock();
    try {
      store::set_bot_session_task(*c, bot_id, chat_key, std::nullopt);
    } catch (const std::exception& e) {
      log_line("[bots]", "bot " + bot_id + ": the chat's task not released: " + e.what());
    }
    if (never_used) {
      try {
        store::delete_task(*c, *current);
      } catch (const std::exception& e) {
        log_line("[bots]", "task " + std::to_string(*current) + " never used, not deleted: " + e.what());
      }
    }
  }
  return ensure_session_task(m, bot_id, chat_key);
}

std::optional<std::string> tool_call_summary_line(const session::DisplayEvent& event, bool full) {
  if (!full) return std::nullopt;
  if (std::holds_alternative<session::ev::ToolResult>(event)) return "完成。";
  const auto* use = std::get_if<session::ev::ToolUse>(&event);
  if (!use) return std::nullopt;
  std::string detail;
  if (use->input->is_object()) {
    for (const char* key : {"pattern", "command", "file_path", "path", "query"}) {
      auto it = use->input->find(key);
      if (it == use->input->end() || !it->is_string()) continue;
      const std::string v = it->get<std::string>();
      detail = "：" + (char_count(v) > 40 ? cut_chars(v, 40) + "…" : v);
      break;
    }
  }
  return "🔧 调用 " + use->name + detail;
}

std::string render_numbered_options(const Json& question) {
  std::string out = "❓ ";
  auto q = question.is_object() ? question.find("question") : question.end();
  out += q != question.end() && q->is_string() ? q->get<std::string>() : "请选择";
  out += "\n";
  auto options = question.is_object() ? question.find("options") : question.end();
  if (options != question.end() && options->is_array()) {
    size_t n = 0;
    for (const Json& o : *options) {
      std::string label, description;
      if (o.is_object()) {
        if (auto l = o.find("label"); l != o.end() && l->is_string()) label = l->get<std::string>();
        if (auto d = o.find("description"); d != o.end() && d->is_string()) description = d->get<std::string>();
      }
      out += std::to_string(++n) + ". " + label + (description.empty() ? "" : " — " + description) + "\n";
    }
  }
  return out + "回复数字选择。";
}

Json answers_for(const Json& question, const std::vector<uint64_t>& numbers) {
  // Keyed as the window's card keys it, by the question's text: Claude Code reads an
  // answer under any other key as no answer, and Pi's bridge and dsh look it up by the text
  // too. A question without a text falls back to its header.
  auto key = question.is_object() ? question.find("question") : question.end();
  if (key == question.end() || !key->is_string()) key = question.is_object() ? question.find("header") : question.end();
  if (key == question.end() || !key->is_string()) throw AppError::invalid("question 缺 header");
  auto options = question.find("options");
  if (options == question.end() || !options->is_array()) throw AppError::invalid("question 缺 options");
  auto label_of = [&](uint64_t k) -> Json {
    if (k < 1 || k > options->size()) throw AppError::invalid("选项 " + std::to_string(k) + " 越界");
    const Json& o = (*options)[k - 1];
    auto l = o.is_object() ? o.find("label") : o.end();
    if (l == o.end() || !l->is_string()) throw AppError::invalid("选项 " + std::to_string(k) + " 越界");
    return *l;
  };
  Json answer;
  auto multi = question.find("multiSelect");
  if (multi != question.end() && multi->is_boolean() && multi->get<bool>()) {
    answer = Json::array();
    for (uint64_t k : numbers) answer.push_back(label_of(k));
  } else {
    if (numbers.empty()) throw AppError::invalid("未选择");
    answer = label_of(numbers.front());
  }
  return Json{{key->get<std::string>(), std::move(answer)}};
}

void bot_on_task_event(BotManager& m, int64_t task_id, const session::DisplayEvent& event) {
  const auto owner = m.sessions().owner_of_task(task_id);
  if (!owner) return;
  std::vector<std::string> out;
  auto flush = [&] {
    if (auto text = m.take_reply_buffer(task_id)) out.push_back(std::move(*text));
  };
  if (const auto* t = std::get_if<session::ev::AssistantText>(&event)) {
    m.set_output_seen(task_id, 1);
    m.append_reply_buffer(task_id, t->text);
  } else if (const auto* d = std::get_if<session::ev::AssistantDelta>(&event)) {
    m.set_output_seen(task_id, 1);
    m.append_reply_buffer(task_id, d->text);
  } else if (std::holds_alternative<session::ev::ToolUse>(event)) {
    m.set_output_seen(task_id, 1);
    flush();
    if (auto line = tool_call_summary_line(event, full_replies(m, owner->bot_id, owner->user_id))) out.push_back(*line);
  } else if (std::holds_alternative<session::ev::ToolResult>(event)) {
    if (auto line = tool_call_summary_line(event, full_replies(m, owner->bot_id, owner->user_id))) out.push_back(*line);
  } else if (const auto* q = std::get_if<session::ev::AskUserQuestion>(&event)) {
    flush();
    m.set_turn_state(task_id, 2);
    m.sessions().set_pending(owner->bot_id, owner->user_id,
                             AwaitAnswer{q->request_id, *q->questions});
    out.push_back(render_numbered_options(first_question(*q->questions)));
  } else if (const auto* r = std::get_if<session::ev::Result>(&event)) {
    flush();
    if (r->is_error) out.push_back("⚠️ 任务出错。");
    m.set_turn_state(task_id, 0);
    m.set_output_seen(task_id, 0);
  }
  m.deliver_bot_replies(owner->bot_id, owner->user_id, std::move(out));
}

}  // namespace tw::bots
