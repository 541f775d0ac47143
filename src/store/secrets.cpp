// Secrets kept in our own tables: bot credentials and provider API keys. They are
// sealed by the injected Sealer before they reach a column and opened on the way out.
#include <nlohmann/json.hpp>

#include "store/bots.h"
#include "store/db.h"
#include "store/secrets.h"
#include "store/shares.h"

namespace tw::store {

namespace {

// The column's text opened: a plain object written by an earlier version or by the
// conversion below reads as it is.
std::string open_or_plain(Conn& c, const std::string& stored) {
  std::optional<std::string> clear;
  try {
    clear = c.sealer().open(stored);
  } catch (const std::exception&) {
    throw AppError::io("bot credentials cannot be unsealed on this installation");
  }
  return clear ? *clear : stored;
}

}  // namespace

std::optional<BotCredentials> get_bot_credentials(Conn& c, std::string_view bot_id) {
  std::optional<std::string> stored;
  try {
    Stmt st(c, "SELECT credentials FROM bots WHERE id = ?1");
    st.bind(1, bot_id);
    if (!st.step()) throw AppError::not_found("bot " + std::string(bot_id));
    stored = st.opt_text(0);
  } catch (const std::exception&) {
    throw AppError::not_found("bot " + std::string(bot_id));
  }
  if (!stored) return std::nullopt;
  std::string text = open_or_plain(c, *stored);
  try {
    return bot_credentials_from_json(text);
  } catch (const json::Error& e) {
    throw AppError::io(e.what());
  }
}

void set_bot_credentials(Conn& c, std::string_view bot_id, const BotCredentials& creds) {
  std::string sealed = c.sealer().seal(bot_credentials_to_json(creds));
  int64_t changed = Stmt(c, "UPDATE bots SET credentials = ?2, bound_at = ?3, updated_at = ?3 WHERE id = ?1")
                        .bind(1, bot_id).bind(2, sealed).bind(3, c.now_text()).run();
  if (changed == 0) throw AppError::not_found("bot " + std::string(bot_id));
}

void set_bot_wechat_credentials(Conn& c, std::string_view bot_id, std::string token, std::string base_url,
                                std::string ilink_bot_id, std::string ilink_user_id) {
  set_bot_credentials(c, bot_id,
                      WechatCredentials{std::move(token), std::move(base_url), std::move(ilink_bot_id),
                                        std::move(ilink_user_id)});
}

void clear_bot_credentials(Conn& c, std::string_view bot_id) {
  // The older clear-text columns go too: left behind, the conversion would bind the bot
  // again at the next start.
  int64_t changed = Stmt(c,
                         "UPDATE bots SET credentials = NULL, bound_at = NULL, bot_token = NULL, base_url = NULL, "
                         "ilink_bot_id = NULL, ilink_user_id = NULL, updated_at = ?2 WHERE id = ?1")
                        .bind(1, bot_id).bind(2, c.now_text()).run();
  if (changed == 0) throw AppError::not_found("bot " + std::string(bot_id));
}

void migrate_bot_credentials_json(Conn& c) {
  struct Row {
    std::string id;
    std::string json;
  };
  in_transaction(c, [&] {
    std::vector<Row> rows;
    {
      // The key order is the one bot_credentials_to_json writes.
      Stmt st(c,
              "SELECT id, json_object(\n"
              "                'kind','wechat','token',bot_token,'base_url',COALESCE(base_url,''),\n"
              "                'ilink_bot_id',COALESCE(ilink_bot_id,''),'ilink_user_id',COALESCE(ilink_user_id,''))\n"
              "             FROM bots WHERE bot_token IS NOT NULL AND credentials IS NULL");
      while (st.step()) rows.push_back({st.text(0), st.text(1)});
    }
    if (rows.empty()) return;
    // The cells being rewritten held the token in the clear; without this their old
    // bytes would stay in the file's free space.
    exec(c, "PRAGMA secure_delete = ON");
    for (const Row& r : rows) {
      // The token now lives only in the sealed credentials, and the row no longer matches
      // the conversion: a later unbinding sticks.
      Stmt(c,
           "UPDATE bots SET credentials = ?1, bot_token = NULL, base_url = NULL, ilink_bot_id = NULL, "
           "ilink_user_id = NULL WHERE id = ?2")
          .bind(1, c.sealer().seal(r.json)).bind(2, r.id).run();
    }
    exec(c, "PRAGMA secure_delete = OFF");
  });
}

std::string open_provider_key(Conn& c, std::string_view provider_id, std::string stored) {
  if (stored.empty()) return stored;
  try {
    if (auto clear = c.sealer().open(stored)) return *clear;
  } catch (const std::exception&) {
    // Sealed under another installation's key (a copied database): the key is lost,
    // and the user enters it again.
    log_line("[model_providers]", "API key of " + std::string(provider_id) +
                                      " cannot be unsealed on this installation; reading it as empty");
    return std::string();
  }
  return stored;  // written in the clear by an earlier version
}

std::string seal_provider_key(Conn& c, std::string_view key) {
  return key.empty() ? std::string() : c.sealer().seal(key);
}

std::string get_provider_api_key(Conn& c, std::string_view provider_id) {
  Stmt st(c, "SELECT api_key FROM model_providers WHERE id = ?1");
  st.bind(1, provider_id);
  if (!st.step()) throw AppError::not_found("model provider " + std::string(provider_id));
  return open_provider_key(c, provider_id, st.text(0));
}

void set_provider_api_key(Conn& c, std::string_view provider_id, std::string_view key) {
  Stmt(c, "UPDATE model_providers SET api_key = ?1 WHERE id = ?2")
      .bind(1, seal_provider_key(c, key)).bind(2, provider_id).run();
}

std::string open_secret(Conn& c, std::string_view what, const std::string& stored) {
  if (stored.empty()) return stored;
  try {
    if (auto clear = c.sealer().open(stored)) return *clear;
  } catch (const std::exception&) {
    log_line("[store]", std::string(what) + " cannot be unsealed on this installation; reading it as empty");
    return std::string();
  }
  return stored;  // written in the clear by an earlier version
}

std::string seal_secret(Conn& c, std::string_view clear) {
  return clear.empty() ? std::string() : c.sealer().seal(clear);
}

}  // namespace tw::store
