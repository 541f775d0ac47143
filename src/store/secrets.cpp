// Secrets kept in our own tables: bot credentials and provider API keys. They are
// sealed by the injected Sealer before they reach a column and opened on the way out.
#include "store/db.h"

namespace tw::store {

namespace {
std::string open_or_plain(Conn& c, const std::string& stored) {
  if (auto clear = c.sealer().open(stored)) return *clear;
  return stored;  // written in the clear by an earlier version
}
}  // namespace

std::optional<std::string> get_bot_credentials(Conn& c, std::string_view bot_id) {
  Stmt st(c, "SELECT credentials FROM bots WHERE id = ?1");
  st.bind(1, bot_id);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return open_or_plain(c, st.text(0));
}

void set_bot_credentials(Conn& c, std::string_view bot_id, const std::optional<std::string>& json) {
  std::optional<std::string> sealed;
  if (json) sealed = c.sealer().seal(*json);
  Stmt(c, "UPDATE bots SET credentials = ?1 WHERE id = ?2").bind(1, sealed).bind(2, bot_id).run();
}

void migrate_bot_credentials_json(Conn& c) {
  struct Row {
    std::string id;
    std::string json;
  };
  std::vector<Row> rows;
  {
    Stmt st(c,
            "SELECT id, json_object('kind', 'wechat', 'token', bot_token, 'base_url', COALESCE(base_url, ''), "
            "'ilink_bot_id', COALESCE(ilink_bot_id, ''), 'ilink_user_id', COALESCE(ilink_user_id, '')) "
            "FROM bots WHERE bot_token IS NOT NULL AND credentials IS NULL");
    while (st.step()) rows.push_back({st.text(0), st.text(1)});
  }
  for (const Row& r : rows) {
    // The token now lives only in the sealed credentials.
    Stmt(c, "UPDATE bots SET credentials = ?1, bot_token = NULL WHERE id = ?2")
        .bind(1, c.sealer().seal(r.json)).bind(2, r.id).run();
  }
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

}  // namespace tw::store
