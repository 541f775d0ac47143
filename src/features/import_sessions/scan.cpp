// What list_importable_sessions makes of the sessions a family's driver lists: their
// titles, and the ones the search words keep, with their snippets, their files read a
// window at a time, several sessions side by side on the blocking pool. Nothing here
// fails: an unreadable file only drops what depended on it.
#include <atomic>
#include <functional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text/text.h"
#include "features/import_sessions/import_sessions.h"
#include "features/import_sessions/search.h"
#include "features/import_sessions/utf8.h"

namespace tw::import_sessions {

using namespace detail;

namespace asio = boost::asio;

namespace {

// Sessions searched at once: the blocking pool's threads.
constexpr size_t kSideBySide = 4;

std::vector<ImportableSession> titled(store::CliKind kind, std::vector<driver::OutsideSession>& listed) {
  std::vector<ImportableSession> out;
  out.reserve(listed.size());
  for (auto& o : listed) {
    std::string title = o.title_from_message ? clean_title(o.title) : o.title;
    if (trim_unicode_ws(title).empty()) title = fallback_title(o.session_id);
    out.push_back({kind, o.session_id, std::move(title), o.updated_ms, std::nullopt, std::nullopt});
  }
  return out;
}

// Whether the words keep the session, and its snippet.
bool search_session(const driver::OutsideSession& o, ImportableSession& s, const std::vector<std::string>& words) {
  if (o.only_given_title_searched) return session_matches_query(o.title, std::nullopt, words);
  StreamedSearch search(words, s.title);
  for (const auto& f : o.text_files) {
    if (search.done()) break;
    search.file(f);
  }
  search.finish();
  if (!search.matches()) return false;
  s.snippet = search.snippet();
  return true;
}

std::vector<ImportableSession> kept(std::vector<ImportableSession>& all, const std::vector<char>& keep) {
  std::vector<ImportableSession> out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) out.push_back(std::move(all[i]));
  }
  return out;
}

}  // namespace

std::vector<ImportableSession> importable_sessions(store::CliKind kind, std::vector<driver::OutsideSession> listed,
                                                   const std::vector<std::string>& words) {
  std::vector<ImportableSession> all = titled(kind, listed);
  if (words.empty()) return all;
  std::vector<char> keep(all.size());
  for (size_t i = 0; i < all.size(); ++i) keep[i] = search_session(listed[i], all[i], words);
  return kept(all, keep);
}

asio::awaitable<std::vector<ImportableSession>> importable_sessions_on(asio::thread_pool& pool, store::CliKind kind,
                                                                       std::vector<driver::OutsideSession> listed,
                                                                       std::vector<std::string> words) {
  std::vector<ImportableSession> all = titled(kind, listed);
  if (words.empty() || all.empty()) co_return all;
  std::vector<char> keep(all.size());
  std::atomic<size_t> next{0};
  // Each job takes the next session as it becomes free.
  std::function<asio::awaitable<void>()> job = [&]() -> asio::awaitable<void> {
    for (size_t i; (i = next.fetch_add(1)) < all.size();) keep[i] = search_session(listed[i], all[i], words);
    co_return;
  };
  using Op = decltype(asio::co_spawn(pool, job, asio::deferred));
  std::vector<Op> jobs;
  for (size_t j = 0; j < std::min(kSideBySide, all.size()); ++j) jobs.push_back(asio::co_spawn(pool, job, asio::deferred));
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(jobs))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& e : failures) {
    if (e) std::rethrow_exception(e);
  }
  co_return kept(all, keep);
}

}  // namespace tw::import_sessions
