// Hermes' own session database (<hermes home>/state.db): the one edit this program makes
// to it, pointing a session at another model.
#include <sqlite3.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/hermes/hermes.h"

namespace tw::hermes {

using Json = nlohmann::json;

void hermes_set_session_model(const std::filesystem::path& state_db, const std::string& session_id,
                              const std::string& base_url, const std::string& model) {
  sqlite3* db = nullptr;
  // Never create Hermes' database: a missing file means Hermes has no such session.
  int rc = sqlite3_open_v2(state_db.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw AppError::io("打开 hermes state.db 失败: " + msg);
  }
  sqlite3_busy_timeout(db, 2000);
  Json config = {{"provider", "custom"}, {"base_url", base_url}, {"api_mode", "chat_completions"}};
  std::string config_text = config.dump();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "UPDATE sessions SET model = ?1, model_config = ?2 WHERE id = ?3", -1,
                         &st, nullptr) != SQLITE_OK) {
    throw AppError::io(std::string("更新 hermes 会话模型失败: ") + sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
  sqlite3_bind_text(st, 1, model.data(), static_cast<int>(model.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, config_text.data(), static_cast<int>(config_text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, session_id.data(), static_cast<int>(session_id.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_DONE) {
    throw AppError::io(std::string("更新 hermes 会话模型失败: ") + sqlite3_errmsg(db));
  }
  if (sqlite3_changes(db) == 0) throw AppError::not_found("hermes 会话不存在: " + session_id);
}

}  // namespace tw::hermes
