#include "features/deep_search/deep_search.h"

#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "base/core/core.h"
#include "base/text/folded_find.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"

namespace tw::deep_search {

namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  size_t n = utf8_sequence_length(s, i);
  if (n == 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = n;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The searcher is shared with the import dialog's search.
using helpers::contains_folded;
using helpers::find_folded;
using helpers::kNone;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// White space runs become one space; the ends are trimmed.
std::string collapse_space(std::string_view s) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = decode_at(s, i, &len);
    if (is_unicode_white_space(c)) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The role and text a line offers to the search, and whether it belongs to a sub-agent.
struct LineView {
  std::string_view role;
  const std::string* text = nullptr;  // set for user, assistant, thinking
  bool sub_agent = false;
};

LineView view_of(const session::HistoryEntry& e) {
  auto sub = [](const std::optional<std::string>& p) { return p && !p->empty(); };
  return std::visit(
      [&](const auto& v) -> LineView {
        using T = std::decay_t<decltype(v)>;
        LineView out{T::kRole};
        if constexpr (std::is_same_v<T, session::hist::User>) {
          out.text = &v.text;
        } else if constexpr (std::is_same_v<T, session::hist::Assistant> || std::is_same_v<T, session::hist::Thinking>) {
          out.text = &v.text;
          out.sub_agent = sub(v.parent_tool_use_id);
        } else if constexpr (std::is_same_v<T, session::hist::ToolCall> ||
                             std::is_same_v<T, session::hist::SubAgentPromptInjected>) {
          out.sub_agent = sub(v.parent_tool_use_id);
        }
        return out;
      },
      e);
}

struct Candidate {
  size_t position;
  store::CliKind family;
  std::unique_ptr<driver::SearchableSession> session;
};

std::optional<Candidate> task_to_candidate(size_t pos, const store::Task& t,
                                           const std::map<int64_t, std::string>& ws_paths, const SearchInput& in) {
  auto files = in.session_files ? in.session_files(t.cli_kind) : nullptr;
  if (!files) return std::nullopt;
  auto ws = ws_paths.find(t.workspace_id);
  auto session = files->searchable(t, ws == ws_paths.end() ? nullptr : &ws->second);
  if (!session) return std::nullopt;
  return Candidate{pos, t.cli_kind, std::move(session)};
}

OJson empty_result(const std::string& query) {
  OJson j;
  j["query"] = query;
  j["hits"] = OJson::array();
  j["truncated"] = false;
  return j;
}

}  // namespace

std::vector<std::string> split_terms(std::string_view query) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < query.size();) {
    size_t len = 1;
    char32_t c = decode_at(query, i, &len);
    if (is_unicode_white_space(c)) {
      if (!cur.empty()) out.push_back(ascii_lower(cur));
      cur.clear();
    } else {
      cur.append(query.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(ascii_lower(cur));
  return out;
}

std::optional<std::pair<size_t, size_t>> match_all_terms(std::string_view text, const std::vector<std::string>& terms) {
  if (text.empty() || terms.empty()) return std::nullopt;
  size_t first = find_folded(text, terms[0]);
  if (first == kNone) return std::nullopt;
  for (size_t i = 1; i < terms.size(); ++i) {
    if (!contains_folded(text, terms[i])) return std::nullopt;
  }
  return std::make_pair(first, terms[0].size());
}

std::string snippet_around(std::string_view text, size_t pos, size_t len) {
  size_t start = pos;
  for (int n = 0; n < 40 && start > 0; ++n) {
    --start;
    while (start > 0 && is_continuation(text[start])) --start;
  }
  size_t end = std::min(text.size(), pos + len);
  for (int n = 0; n < 40 && end < text.size(); ++n) {
    ++end;
    while (end < text.size() && is_continuation(text[end])) ++end;
  }
  std::string out;
  if (start > 0) out += "\u2026";
  out += collapse_space(text.substr(start, end - start));
  if (end < text.size()) out += "\u2026";
  return lossy_utf8(out);
}

bool MessageMatcher::take(const session::HistoryEntry& line) {
  LineView v = view_of(line);
  if (v.sub_agent) return out_.size() < kMaxSnippets;
  if (v.text && out_.size() < kMaxSnippets) {
    if (auto m = match_all_terms(*v.text, terms_)) {
      out_.push_back(Snippet{index_, std::string(v.role), snippet_around(*v.text, m->first, m->second)});
    }
  }
  ++index_;
  return out_.size() < kMaxSnippets;
}

std::vector<Snippet> match_session_messages(const std::vector<session::HistoryEntry>& lines,
                                            const std::vector<std::string>& terms) {
  MessageMatcher matcher(terms);
  for (const auto& line : lines) {
    if (!matcher.take(line)) break;
  }
  return std::move(matcher.snippets());
}

std::optional<std::string> choose_needle(const std::vector<std::string>& terms) {
  std::optional<std::string> best;
  for (const auto& t : terms) {
    bool plain = std::all_of(t.begin(), t.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (plain && (!best || t.size() >= best->size())) best = t;
  }
  return best;
}

bool files_contain_needle(const std::vector<fs::path>& files, std::string_view needle) {
  if (needle.empty()) return !files.empty();
  // Small enough that a chunk is still in the core's cache when it is searched; one buffer
  // per thread for all the files it checks, since a fresh megabyte per file costs a
  // mapping, page faults and zeroing each time.
  constexpr size_t kChunk = 128 << 10;
  thread_local std::unique_ptr<char[]> tls_buf;
  thread_local size_t tls_size = 0;
  if (tls_size < kChunk + needle.size()) {
    tls_size = kChunk + needle.size();
    tls_buf = std::make_unique_for_overwrite<char[]>(tls_size);
  }
  char* buf = tls_buf.get();
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log_line("[deep_search]", "预筛读文件失败,跳过: " + lossy_utf8(f.string()));
      continue;
    }
    // Chunks overlap by the needle's length less one, so a match across a boundary is seen.
    size_t keep = 0;
    bool found = false, failed = false;
    while (!found) {
      ssize_t n = ::read(fd, buf + keep, kChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      size_t have = keep + static_cast<size_t>(n);
      if (contains_folded(std::string_view(buf, have), needle)) found = true;
      keep = std::min(have, needle.size() - 1);
      std::memmove(buf, buf + have - keep, keep);
    }
    ::close(fd);
    if (failed) log_line("[deep_search]", "预筛读文件失败,跳过: " + lossy_utf8(f.string()));
    if (found) return true;
  }
  return false;
}

std::string deep_search_candidates(const SearchInput& in) {
  std::map<int64_t, std::string> ws_paths;
  for (const auto& w : in.workspaces) ws_paths[w.id] = w.path;
  std::vector<const store::Task*> tasks;
  for (const auto& t : in.tasks) {
    if (in.include_archived || !t.archived_at) tasks.push_back(&t);
  }
  // Reading a gigabyte of sessions from the page cache is bound by the cores that scan it:
  // one thread a core, up to 16 (8 left a 16-core machine half idle, 1.5 times rg's time).
  unsigned hw = std::thread::hardware_concurrency();
  const size_t threads = hw == 0 ? 4 : std::clamp<size_t>(hw, 1, 16);

  // One set of threads does both steps, this one among them: on a busy machine each thread
  // started costs a wait for a core, so a second set for the search would pay it again.
  // Finding a task's session costs a few file-system lookups; over thousands of tasks they
  // add up, so they are spread over the threads too. The command names are fetched once per
  // working folder, on one thread, between the two steps.
  std::vector<std::optional<Candidate>> slots(tasks.size());
  std::vector<Candidate> candidates;
  std::map<std::string, session::CommandNames> names;
  std::optional<std::string> needle;
  std::exception_ptr failure;
  std::mutex failure_mu;
  auto fail = [&] {
    std::lock_guard lock(failure_mu);
    if (!failure) failure = std::current_exception();
  };
  std::atomic<size_t> next_task{0};
  auto between = [&]() noexcept {
    try {
      if (failure) return;
      for (auto& c : slots) {
        if (c) candidates.push_back(std::move(*c));
      }
      for (const auto& c : candidates) {
        auto folder = c.session->command_folder();
        if (!folder || names.count(*folder)) continue;
        names[*folder] = in.palette && in.palette->lookup ? in.palette->lookup(*folder, c.family) : session::CommandNames{};
      }
      needle = choose_needle(in.terms);
    } catch (...) {
      fail();
    }
  };
  const size_t pool_size = std::min(threads, std::max<size_t>(tasks.size(), 1));
  std::barrier located(static_cast<std::ptrdiff_t>(pool_size), between);

  // Workers take the next candidate as they become free: a session that matches costs a
  // parse, and such sessions often sit together in the task order.
  std::vector<std::vector<std::pair<size_t, std::vector<Snippet>>>> outputs(pool_size);
  std::atomic<size_t> next{0};
  auto work = [&](size_t w) {
    try {
      for (size_t i; (i = next_task.fetch_add(1)) < tasks.size();) slots[i] = task_to_candidate(i, *tasks[i], ws_paths, in);
    } catch (...) {
      fail();
      next_task = tasks.size();
    }
    located.arrive_and_wait();
    if (failure) return;
    try {
      for (size_t i; (i = next.fetch_add(1)) < candidates.size();) {
        const Candidate& c = candidates[i];
        if (needle && !files_contain_needle(c.session->files(), *needle)) continue;
        static const session::CommandNames kNoNames;
        auto folder = c.session->command_folder();
        auto known = folder ? names.find(*folder) : names.end();
        MessageMatcher matcher(in.terms);
        const bool read = c.session->search(known == names.end() ? kNoNames : known->second,
                                            [&](const session::HistoryEntry& e) { return matcher.take(e); });
        if (read && !matcher.snippets().empty()) outputs[w].emplace_back(c.position, std::move(matcher.snippets()));
      }
    } catch (const std::exception& e) {
      // A worker that fails loses the snippets it found; titles still match.
      outputs[w].clear();
      log_line("[deep_search]", std::string("worker failed: ") + e.what());
    }
  };
  {
    std::vector<std::thread> pool;
    size_t started = 1;
    try {
      for (; started < pool_size; ++started) pool.emplace_back(work, started);
    } catch (const std::system_error&) {
      // The threads there are do all the work; the barrier must not wait for the others.
      for (size_t w = started; w < pool_size; ++w) located.arrive_and_drop();
    }
    work(0);
    for (auto& t : pool) t.join();
  }
  if (failure) std::rethrow_exception(failure);
  std::map<size_t, std::vector<Snippet>> found;
  for (auto& out : outputs) {
    for (auto& [pos, s] : out) found[pos] = std::move(s);
  }

  OJson result = empty_result(in.query);
  for (size_t i = 0; i < tasks.size(); ++i) {
    const store::Task& t = *tasks[i];
    bool title = match_all_terms(t.title, in.terms).has_value();
    auto it = found.find(i);
    if (!title && it == found.end()) continue;
    if (result["hits"].size() >= kMaxHits) {
      result["truncated"] = true;
      break;
    }
    OJson hit;
    hit["task_id"] = t.id;
    hit["title"] = t.title;
    hit["title_matched"] = title;
    hit["cli_kind"] = std::string(store::to_wire(t.cli_kind));
    hit["archived"] = t.archived_at.has_value();
    hit["last_activity_at"] = t.last_activity_at;
    hit["snippets"] = OJson::array();
    if (it != found.end()) {
      for (const auto& s : it->second) {
        OJson sj;
        sj["chat_index"] = s.chat_index;
        sj["role"] = s.role;
        sj["text"] = s.text;
        hit["snippets"].push_back(std::move(sj));
      }
    }
    result["hits"].push_back(std::move(hit));
  }
  return dispatch::dump_json(result);
}

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("deep_search", [](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string query = a.text("query");
    bool include_archived = a.flag("includeArchived");
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [query, include_archived, st, app]() -> boost::asio::awaitable<dispatch::Reply> {
      auto terms = split_terms(query);
      if (terms.empty()) co_return dispatch::Reply(empty_result(query));
      auto in = std::make_shared<SearchInput>();
      in->query = query;
      in->terms = std::move(terms);
      in->include_archived = include_archived;
      {
        auto conn = st->db->lock();
        in->tasks = store::list_all_tasks(*conn);
        in->workspaces = store::list_workspaces(*conn);
      }
      in->palette = app->try_state<PaletteNames>();
      in->session_files = driver::session_files_of(*app);
      auto job = [in]() -> boost::asio::awaitable<std::string> {
        try {
          co_return deep_search_candidates(*in);
        } catch (const AppError&) {
          throw;
        } catch (const std::exception& e) {
          throw AppError::internal(e.what());
        }
      };
      std::string text = co_await boost::asio::co_spawn(app->blocking(), job, boost::asio::use_awaitable);
      co_return dispatch::Reply::json_text(std::move(text));
    };
  });
}

}  // namespace tw::deep_search
