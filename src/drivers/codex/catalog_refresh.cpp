// `codex debug models` → the "codex-oauth" row. The catalog text stored is always what
// the command printed (the relay serves it to Codex), while the model list prefers
// Codex's own cache when that holds one, since the cache is what Codex itself offers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/codex/catalog_refresh.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/codex.h"
#include "drivers/launch/cli_path.h"

namespace tw::codex {

using Json = nlohmann::json;

namespace {
constexpr std::string_view kCodexOauth = "codex-oauth";
}  // namespace

std::string codex_catalog_diff_to_json(const CodexCatalogDiff& diff) {
  // Written field by field: a Json object would sort its keys and the provider's.
  return "{\"provider\":" + store::model_provider_to_json(diff.provider) + ",\"added\":" + Json(diff.added).dump() +
         ",\"removed\":" + Json(diff.removed).dump() + "}";
}

CodexCatalogDiff refresh_codex_model_catalog(store::StoreHandle& db, const CatalogRefreshOptions& options) {
  // 1. The configured Codex and the list as it stands.
  std::optional<std::string> configured;
  std::vector<std::string> previous;
  {
    auto conn = db.lock();
    configured = store::get_cli_path(*conn, store::CliKind::kCodex);
    try {
      previous = store::load_model_provider(*conn, kCodexOauth).models;
    } catch (const AppError&) {
      throw AppError::not_found("model provider " + std::string(kCodexOauth));
    }
  }
  // 2. The executable; its not-found error goes out as it is.
  std::filesystem::path program = cli_path::resolve_cli_binary(
      codex::kCodexCli, configured ? std::optional<std::string_view>(*configured) : std::nullopt);

  // 3. Run it with empty input and the inherited environment.
  platform::SpawnOptions spawn;
  spawn.program = program.string();
  spawn.args = {"debug", "models"};
  spawn.in = platform::Stdio::kNull;
  spawn.guard = options.guard;
  const std::string spawn_prefix = "spawn " + spawn.program + ": ";
  platform::RunOutput run;
  try {
    run = platform::run_to_completion(std::move(spawn), options.timeout);
  } catch (const AppError& e) {
    // The user sees the system's reason, not our spawn wording around it.
    std::string reason = e.text();
    if (reason.starts_with(spawn_prefix)) reason.erase(0, spawn_prefix.size());
    throw AppError::io("执行 codex debug models 失败: " + reason);
  }
  if (run.timed_out) throw AppError::internal("获取 Codex 模型目录超时");
  if (!run.status.success()) {
    throw AppError::internal("codex debug models 退出非零: " + lossy_utf8(run.err));
  }

  // 4-6. Parse, prefer the cache, compare with the old list.
  const std::string catalog_text = lossy_utf8(run.out);
  std::vector<CodexCatalogEntry> fresh = parse_codex_model_catalog(catalog_text);
  std::vector<CodexCatalogEntry> chosen =
      prefer_cached_codex_catalog(read_cached_codex_catalog(), std::move(fresh));
  // An empty list would wipe the models the user picks from and report every one removed,
  // when all it shows is a catalog this parser does not understand.
  if (chosen.empty()) throw AppError::internal("codex debug models 没有列出可用的模型");
  CodexCatalogUpdate update = diff_codex_catalog(previous, chosen);

  // 7. Save and read back.
  CodexCatalogDiff out;
  {
    auto conn = db.lock();
    out.provider = store::save_codex_catalog(*conn, update.models, update.context_windows, catalog_text);
  }
  // 8. The command stops the running relay once this returns; the next relay start
  // reads the stored text.
  out.added = std::move(update.added);
  out.removed = std::move(update.removed);
  return out;
}

void register_catalog_commands(dispatch::Dispatcher& d) {
  namespace asio = boost::asio;
  d.on_async("refresh_codex_model_catalog", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st]() -> asio::awaitable<dispatch::Reply> {
      CatalogRefreshOptions options;
      options.guard = app->try_state<platform::OrphanGuard>();
      // Codex runs for seconds: the wait sits on the blocking pool, not on the runtime.
      auto job = [st, options]() -> asio::awaitable<std::string> {
        co_return codex_catalog_diff_to_json(refresh_codex_model_catalog(*st->db, options));
      };
      std::string text = co_await asio::co_spawn(app->blocking(), job, asio::use_awaitable);
      // The running relay holds the old catalog; the next launch starts one with the new.
      stop_codex_relay(*app);
      co_return dispatch::Reply::json_text(std::move(text));
    };
  });
}

}  // namespace tw::codex
