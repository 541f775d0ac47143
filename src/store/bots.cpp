// The `bots` table: records, their forms, and every statement except the credential ones
// (store/secrets.cpp keeps those beside the other sealed values).
#include "store/bots.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/providers.h"

namespace tw::store {

namespace {

constexpr const char* kBotColumns[] = {"id", "kind", "name", "enabled", "reply_granularity", "credentials",
                                       "sort_order"};

const char* sqlite_type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

[[noreturn]] void bad_bot_column(int col, std::string_view why) {
  throw AppError::io(std::string(why) + " at index: " + std::to_string(col) + ", name: " + kBotColumns[col]);
}

std::string text_column(const Stmt& st, int col) {
  if (st.type(col) != SQLITE_TEXT) bad_bot_column(col, std::string("Invalid column type ") + sqlite_type_name(st.type(col)));
  std::string s = st.text(col);
  if (!is_valid_utf8(s)) bad_bot_column(col, "Invalid UTF-8 text");
  return s;
}

int64_t int_column(const Stmt& st, int col) {
  if (st.type(col) != SQLITE_INTEGER) bad_bot_column(col, std::string("Invalid column type ") + sqlite_type_name(st.type(col)));
  return st.int64(col);
}

// Only the two level and kind columns fall back to a default; every other column that
// does not hold its type fails the row.
BotRecord bot_from_row(const Stmt& st) {
  BotRecord b;
  b.id = text_column(st, 0);
  b.kind = enum_from_wire<BotKind>(text_column(st, 1)).value_or(BotKind::kWechat);
  b.name = text_column(st, 2);
  b.enabled = int_column(st, 3) != 0;
  b.reply_granularity =
      text_column(st, 4) == "full" ? ReplyGranularity::kFull : ReplyGranularity::kStandard;
  b.bound = !st.is_null(5);
  b.sort_order = int_column(st, 6);
  return b;
}

AppError bot_not_found(std::string_view id) { return AppError::not_found("bot " + std::string(id)); }

void expect_changed(int64_t changed, std::string_view id) {
  if (changed == 0) throw bot_not_found(id);
}

BotCredentials read_credentials(const json::Node& v) {
  if (v.kind != json::Kind::kObject) json::fail_invalid_type(v, "internally tagged enum BotCredentials");
  const json::Member* tag = nullptr;
  for (const json::Member& m : v.members) {
    if (m.key != "kind") continue;
    if (tag) throw json::Error("duplicate field `kind`", m.key_end);
    tag = &m;
  }
  if (!tag) throw json::Error("missing field `kind`", v.end);
  if (tag->value.kind != json::Kind::kString) json::fail_invalid_type(tag->value, "a string");
  switch (enum_from_node<BotKind>(tag->value)) {
    case BotKind::kWechat: {
      WechatCredentials w;
      json::Record("Wechat")
          .required("token", w.token, json::as_string)
          .required("base_url", w.base_url, json::as_string)
          .required("ilink_bot_id", w.ilink_bot_id, json::as_string)
          .required("ilink_user_id", w.ilink_user_id, json::as_string)
          .read(v);
      return w;
    }
    case BotKind::kFeishu: {
      FeishuCredentials f;
      json::Record("Feishu")
          .required("app_id", f.app_id, json::as_string)
          .required("app_secret", f.app_secret, json::as_string)
          .read(v);
      return f;
    }
  }
  throw json::Error("unreachable kind", tag->value.start);
}

}  // namespace

std::string bot_credentials_to_json(const BotCredentials& creds) {
  std::string out = "{\"kind\":";
  auto member = [&out](std::string_view key, std::string_view value) {
    out += ',';
    json::write_string(out, key);
    out += ':';
    json::write_string(out, value);
  };
  if (const auto* w = std::get_if<WechatCredentials>(&creds)) {
    out += "\"wechat\"";
    member("token", w->token);
    member("base_url", w->base_url);
    member("ilink_bot_id", w->ilink_bot_id);
    member("ilink_user_id", w->ilink_user_id);
  } else {
    const auto& f = std::get<FeishuCredentials>(creds);
    out += "\"feishu\"";
    member("app_id", f.app_id);
    member("app_secret", f.app_secret);
  }
  out += '}';
  return out;
}

BotCredentials bot_credentials_from_json(std::string_view text) { return json::read_text(text, read_credentials); }

nlohmann::ordered_json bot_record_json(const BotRecord& bot) {
  nlohmann::ordered_json j;
  j["id"] = bot.id;
  j["kind"] = to_wire(bot.kind);
  j["name"] = bot.name;
  j["enabled"] = bot.enabled;
  j["replyGranularity"] = to_wire(bot.reply_granularity);
  j["bound"] = bot.bound;
  j["sortOrder"] = bot.sort_order;
  return j;
}

BotRecord create_bot(Conn& c, BotKind kind) {
  std::string id;
  // The existence checks, the order and the insert form one step, so two creations never
  // pick the same id or place even on another connection to the file.
  in_transaction(c, [&] {
    const auto now = c.now();
    const std::string now_text = rfc3339(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::string base = "bot-" + std::to_string(ms);
    id = base;
    for (int64_t n = 1;; ++n) {
      Stmt exists(c, "SELECT 1 FROM bots WHERE id = ?1");
      exists.bind(1, id);
      if (!exists.step()) break;
      id = base + "-" + std::to_string(n);
    }
    int64_t sort_order = query_int(c, "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM bots");
    Stmt(c,
         "INSERT INTO bots (id, kind, name, enabled, reply_granularity, sort_order, created_at, updated_at)\n"
         "             VALUES (?1, ?2, '新机器人', 1, 'standard', ?3, ?4, ?4)")
        .bind(1, id).bind(2, to_wire(kind)).bind(3, sort_order).bind(4, now_text).run();
  });
  return get_bot(c, id);
}

BotRecord get_bot(Conn& c, std::string_view id) {
  try {
    Stmt st(c,
            "SELECT id, kind, name, enabled, reply_granularity, credentials, sort_order\n"
            "             FROM bots WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) throw bot_not_found(id);
    return bot_from_row(st);
  } catch (const std::exception&) {
    throw bot_not_found(id);
  }
}

std::vector<BotRecord> list_bots(Conn& c) {
  Stmt st(c,
          "SELECT id, kind, name, enabled, reply_granularity, credentials, sort_order\n"
          "             FROM bots ORDER BY sort_order ASC, created_at ASC");
  std::vector<BotRecord> out;
  while (st.step()) out.push_back(bot_from_row(st));
  return out;
}

void rename_bot(Conn& c, std::string_view id, std::string_view name) {
  std::string trimmed = trim_unicode(name);
  if (trimmed.empty()) throw AppError::invalid("机器人名称不能为空");
  expect_changed(Stmt(c, "UPDATE bots SET name = ?2, updated_at = ?3 WHERE id = ?1")
                     .bind(1, id).bind(2, trimmed).bind(3, c.now_text()).run(),
                 id);
}

void set_bot_enabled(Conn& c, std::string_view id, bool enabled) {
  expect_changed(Stmt(c, "UPDATE bots SET enabled = ?2, updated_at = ?3 WHERE id = ?1")
                     .bind(1, id).bind(2, int64_t{enabled ? 1 : 0}).bind(3, c.now_text()).run(),
                 id);
}

void set_bot_reply_granularity(Conn& c, std::string_view id, ReplyGranularity level) {
  expect_changed(Stmt(c, "UPDATE bots SET reply_granularity = ?2, updated_at = ?3 WHERE id = ?1")
                     .bind(1, id).bind(2, to_wire(level)).bind(3, c.now_text()).run(),
                 id);
}

void delete_bot(Conn& c, std::string_view id) {
  expect_changed(Stmt(c, "DELETE FROM bots WHERE id = ?1").bind(1, id).run(), id);
}

}  // namespace tw::store
