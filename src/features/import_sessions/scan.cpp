// What list_importable_sessions makes of the sessions a family's driver lists: their
// titles, and the ones the search words keep, with their snippets, their files read a
// window at a time. In the command, a title that is read from a file and the search of the
// session's files are separate jobs on the blocking pool, several side by side. Nothing
// here fails: an unreadable file only drops what depended on it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text/text.h"
#include "features/import_sessions/import_sessions.h"
#include "features/import_sessions/search.h"
#include "features/import_sessions/utf8.h"

namespace tw::import_sessions {

using namespace detail;

namespace asio = boost::asio;

namespace {

// Jobs run at once: the blocking pool's threads.
constexpr size_t kSideBySide = 4;

// One session's listing and search, in the pieces that may run apart.
struct Pending {
  driver::OutsideSession* listed = nullptr;
  std::string given;  // the title as the family gives it
  std::vector<bool> found;  // the words found in the session's files
  std::optional<std::string> snippet;
  bool searched = false;

  void read_title() {
    if (listed->read_title) given = listed->read_title().value_or(std::string());
    else given = listed->title;
  }
  void search(const std::vector<std::string>& words) {
    if (words.empty() || listed->only_given_title_searched) return;
    // The title's words are looked for once the title is known; a word spans no line feed,
    // so the title and the text are searched apart.
    StreamedSearch s(words, std::string_view());
    for (const auto& f : listed->text_files) {
      if (s.done()) break;
      s.file(f);
    }
    s.finish();
    found = s.found();
    snippet = s.snippet();
    searched = true;
  }
  // The session as the dialog shows it, or none when the words do not keep it.
  std::optional<ImportableSession> finish(store::CliKind kind, const std::vector<std::string>& words) {
    driver::OutsideSession& o = *listed;
    std::string title = o.title_from_message ? clean_title(given) : given;
    if (trim_unicode_ws(title).empty()) title = fallback_title(o.session_id);
    ImportableSession s{kind, std::move(o.session_id), std::move(title), o.updated_ms, std::nullopt, std::nullopt};
    if (words.empty()) return s;
    if (!searched) {
      if (!session_matches_query(given, std::nullopt, words)) return std::nullopt;
      return s;
    }
    const std::string lowered = helpers::lower(s.title);
    for (size_t i = 0; i < words.size(); ++i) {
      if (!found[i] && lowered.find(words[i]) == std::string::npos) return std::nullopt;
    }
    s.snippet = std::move(snippet);
    return s;
  }
};

std::vector<Pending> pending_of(std::vector<driver::OutsideSession>& listed) {
  std::vector<Pending> out(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) out[i].listed = &listed[i];
  return out;
}

// The sessions by the bytes of their files, the largest first: what their title and their
// search take time in proportion to.
std::vector<size_t> largest_first(const std::vector<Pending>& pending) {
  std::vector<uintmax_t> bytes;
  for (const auto& p : pending) {
    uintmax_t sum = 0;
    for (const auto& f : p.listed->text_files) {
      std::error_code ec;
      const uintmax_t n = std::filesystem::file_size(f, ec);
      if (!ec) sum += n;
    }
    bytes.push_back(sum);
  }
  std::vector<size_t> order(pending.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return bytes[a] > bytes[b]; });
  return order;
}

std::vector<ImportableSession> finished(std::vector<Pending>& pending, store::CliKind kind,
                                        const std::vector<std::string>& words) {
  std::vector<ImportableSession> out;
  for (auto& p : pending) {
    if (auto s = p.finish(kind, words)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

std::vector<ImportableSession> importable_sessions(store::CliKind kind, std::vector<driver::OutsideSession> listed,
                                                   const std::vector<std::string>& words) {
  std::vector<Pending> pending = pending_of(listed);
  for (auto& p : pending) {
    p.read_title();
    p.search(words);
  }
  return finished(pending, kind, words);
}

asio::awaitable<std::vector<ImportableSession>> importable_sessions_on(asio::thread_pool& pool, store::CliKind kind,
                                                                       std::vector<driver::OutsideSession> listed,
                                                                       std::vector<std::string> words) {
  std::vector<Pending> pending = pending_of(listed);
  if (pending.empty()) co_return std::vector<ImportableSession>{};
  // A session's title and its search are two jobs: a large transcript is read for both at
  // once. The largest sessions' jobs go first, so that the small ones fill in beside them
  // instead of holding them back.
  std::vector<std::function<void()>> work;
  for (size_t i : largest_first(pending)) {
    Pending& p = pending[i];
    if (!words.empty() && !p.listed->only_given_title_searched) work.emplace_back([&p, &words] { p.search(words); });
    work.emplace_back([&p] { p.read_title(); });
  }
  // Plain handlers on the pool, the last one to finish resuming the command: the jobs
  // take no cancellation, and a cancellation emitted into a group of spawned coroutines
  // could reach a signal its finished coroutine had already freed.
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<size_t> running{0};
    std::mutex mu;
    std::exception_ptr failure;
  } shared;
  const size_t runners = std::min(kSideBySide, work.size());
  shared.running = runners;
  co_await asio::async_initiate<const decltype(asio::use_awaitable)&, void()>(
      [&](auto handler) {
        // Once the first job is posted the command may resume on another thread and leave
        // this frame: from here on only what is on this thread's stack is read.
        Shared* sh = &shared;
        std::vector<std::function<void()>>* jobs = &work;
        asio::thread_pool* on = &pool;
        const size_t n = runners;
        auto done = std::make_shared<decltype(handler)>(std::move(handler));
        for (size_t j = 0; j < n; ++j) {
          asio::post(*on, [sh, jobs, done] {
            try {
              for (size_t i; (i = sh->next.fetch_add(1)) < jobs->size();) (*jobs)[i]();
            } catch (...) {
              std::lock_guard lock(sh->mu);
              if (!sh->failure) sh->failure = std::current_exception();
              sh->next = jobs->size();
            }
            if (sh->running.fetch_sub(1) != 1) return;
            auto ex = asio::get_associated_executor(*done);
            asio::dispatch(ex, std::move(*done));
          });
        }
      },
      asio::use_awaitable);
  if (shared.failure) std::rethrow_exception(shared.failure);
  co_return finished(pending, kind, words);
}

}  // namespace tw::import_sessions
