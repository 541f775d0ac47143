// The chat bots' tables: `bots` (one row per bot, its sealed credentials) and
// `bot_sessions` (one row per chat user of a bot), with the records read from them and
// their text and JSON forms. Credentials are sealed by the connection's Sealer before they
// reach a column and never leave the store in any other form than BotCredentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/connection.h"
#include "store/enums.h"

namespace tw::store {

enum class BotKind { kWechat, kFeishu };
enum class ReplyGranularity { kStandard, kFull };

template <>
struct WireNames<BotKind> {
  static constexpr std::string_view names[] = {"wechat", "feishu"};
};
template <>
struct WireNames<ReplyGranularity> {
  static constexpr std::string_view names[] = {"standard", "full"};
};

struct WechatCredentials {
  std::string token;  // secret
  std::string base_url;
  std::string ilink_bot_id;
  std::string ilink_user_id;
  bool operator==(const WechatCredentials&) const = default;
};
struct FeishuCredentials {
  std::string app_id;
  std::string app_secret;  // secret
  bool operator==(const FeishuCredentials&) const = default;
};
using BotCredentials = std::variant<WechatCredentials, FeishuCredentials>;

// Compact JSON, "kind" first, then the variant's members in declaration order.
std::string bot_credentials_to_json(const BotCredentials& creds);
// The strict reading: one object holding "kind" ("wechat"/"feishu") anywhere and every
// member of that variant as a string; repeated keys refused, other keys ignored. Throws
// json::Error.
BotCredentials bot_credentials_from_json(std::string_view text);

// A bot as the window lists it; the credentials show only as `bound`.
struct BotRecord {
  std::string id;
  BotKind kind = BotKind::kWechat;
  std::string name;
  bool enabled = true;
  ReplyGranularity reply_granularity = ReplyGranularity::kStandard;
  bool bound = false;
  int64_t sort_order = 0;
  bool operator==(const BotRecord&) const = default;
};
// id, kind, name, enabled, replyGranularity, bound, sortOrder.
nlohmann::ordered_json bot_record_json(const BotRecord& bot);

// The ids run "bot-<ms>", "bot-<ms>-1", … within one millisecond of the connection's clock.
BotRecord create_bot(Conn& c, BotKind kind);
BotRecord get_bot(Conn& c, std::string_view id);  // NotFound "bot <id>" for any failure
std::vector<BotRecord> list_bots(Conn& c);         // by sort_order, then created_at
void rename_bot(Conn& c, std::string_view id, std::string_view name);  // Invalid when blank
void set_bot_enabled(Conn& c, std::string_view id, bool enabled);
void set_bot_reply_granularity(Conn& c, std::string_view id, ReplyGranularity level);
void delete_bot(Conn& c, std::string_view id);
// Credentials (sealed, store/secrets.cpp). Binding does not look at the row's kind.
void set_bot_credentials(Conn& c, std::string_view id, const BotCredentials& creds);
void set_bot_wechat_credentials(Conn& c, std::string_view id, std::string token, std::string base_url,
                                std::string ilink_bot_id, std::string ilink_user_id);
void clear_bot_credentials(Conn& c, std::string_view id);
// None while unbound; Io with the reader's message for a value that does not read.
std::optional<BotCredentials> get_bot_credentials(Conn& c, std::string_view id);
// The one conversion of the older WeChat columns into sealed credentials; it clears those
// columns, so a bot the user unbinds later stays unbound.
void migrate_bot_credentials_json(Conn& c);

struct BotSession {
  std::string bot_id;
  std::string user_id;
  std::optional<int64_t> current_workspace_id;
  std::optional<int64_t> current_task_id;
  bool activated = false;
  std::optional<std::string> last_context_token;
  bool operator==(const BotSession&) const = default;
};

std::optional<BotSession> get_bot_session(Conn& c, std::string_view bot_id, std::string_view user_id);
void ensure_bot_session(Conn& c, std::string_view bot_id, std::string_view user_id);
// Each setter creates a missing row first; both statements run in one transaction.
void set_bot_session_activated(Conn& c, std::string_view bot_id, std::string_view user_id, bool activated);
void set_bot_session_task(Conn& c, std::string_view bot_id, std::string_view user_id,
                          std::optional<int64_t> task_id);
void set_bot_session_workspace(Conn& c, std::string_view bot_id, std::string_view user_id,
                               std::optional<int64_t> workspace_id);
void set_bot_session_granularity(Conn& c, std::string_view bot_id, std::string_view user_id,
                                 std::optional<ReplyGranularity> level);
void set_bot_session_context_token(Conn& c, std::string_view bot_id, std::string_view user_id,
                                   const std::optional<std::string>& token);
// The user's own level, else the bot's (NotFound "bot <id>" when neither exists).
ReplyGranularity get_bot_session_granularity(Conn& c, std::string_view bot_id, std::string_view user_id);

struct BotSessionTask {
  int64_t task_id = 0;
  std::string bot_id;
  std::string user_id;
  bool operator==(const BotSessionTask&) const = default;
};
// Every session that drives a task, in the database's order.
std::vector<BotSessionTask> list_bot_session_tasks(Conn& c);

}  // namespace tw::store
