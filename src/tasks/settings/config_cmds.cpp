#include "tasks/settings/config_cmds.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tasks/settings/internal.h"

namespace tw::config_cmds {

Hooks& hooks(dispatch::App& app) {
  if (auto h = app.try_state<Hooks>()) return *h;
  app.manage(std::make_shared<Hooks>());
  return *app.try_state<Hooks>();  // a racing first registration wins; both see the same
}

void register_commands(dispatch::Dispatcher& d) {
  register_task_settings(d);
  register_task_flags(d);
  register_worktree(d);
  register_deletion(d);
  register_cli_settings(d);
  register_data_dir(d);
  register_window_prefs(d);
}

// ---- context

store::StoreHandle& Ctx::db() const {
  if (!st->db) throw AppError::internal("store not open");
  return *st->db;
}

bootstrap::AppFolders Ctx::folders() const {
  if (hooks->app_folders) return hooks->app_folders();
  return bootstrap::AppFolders::from_environment();
}

std::filesystem::path Ctx::data_dir() const {
  if (!st->data_dir.empty()) return st->data_dir;
  return bootstrap::resolve_data_dir(folders());
}

Ctx make_ctx(dispatch::Args& a) {
  Ctx c;
  c.app = &a.app();
  c.st = a.state_ptr<state::AppState>("state");
  c.hooks = &hooks(a.app());
  return c;
}

dispatch::Reply task_json(const store::Task& t) { return dispatch::Reply::json_text(store::task_to_json(t)); }

std::string lossy_utf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    auto c = static_cast<unsigned char>(b[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= b.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(b[i + k]) >> 6) == 0x2;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values above U+10FFFF are not UTF-8 either.
      uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(b[i + k]) & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(b.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

asio::awaitable<void> quietly(std::string_view tag, int64_t task_id,
                              const std::function<asio::awaitable<void>(int64_t)>& hook) {
  if (!hook) co_return;
  std::string failure;
  try {
    co_await hook(task_id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log_line(tag, "task " + std::to_string(task_id) + ": " + failure);
}

asio::awaitable<void> on_blocking(dispatch::App& app, const std::function<void()>& job) {
  // Plain handlers, not a capturing lambda coroutine: the compiler we build with destroys
  // the captures of such a coroutine twice.
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&app, &job, &failure](auto handler) {
        asio::post(app.blocking(), [&job, &failure, handler = std::move(handler)]() mutable {
          try {
            job();
          } catch (...) {
            failure = std::current_exception();
          }
          // Resumes the caller on its own executor.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

void quietly_sync(std::string_view tag, int64_t task_id, const std::function<void(int64_t)>& hook) {
  if (!hook) return;
  try {
    hook(task_id);
  } catch (const std::exception& e) {
    log_line(tag, "task " + std::to_string(task_id) + ": " + e.what());
  }
}

// ---- launch settings

bool task_config_changed(dispatch::App& app, const store::Task& a, const store::Task& b) {
  if (a.cli_kind != b.cli_kind) return true;
  const driver::FamilySettings* family = driver::find_family_settings(app, a.cli_kind);
  return family && family->launch_settings_differ(a, b);
}

}  // namespace tw::config_cmds
