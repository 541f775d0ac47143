// What list_importable_sessions makes of the sessions a family's driver lists: their
// titles, and the ones the search words keep, with their snippets. Nothing here fails:
// an unreadable file only drops what depended on it.
#include "features/import_sessions/import_sessions.h"
#include "features/import_sessions/utf8.h"

namespace tw::import_sessions {

using namespace detail;

namespace {

// Keeps a listed session when it matches the words, with its snippet.
void keep_if_matches(std::vector<ImportableSession>& out, ImportableSession s, std::string_view searched_title,
                     const std::optional<std::string>& extra, const std::vector<std::string>& words) {
  std::optional<std::string_view> ex;
  if (extra) ex = *extra;
  if (!session_matches_query(searched_title, ex, words)) return;
  if (extra) s.snippet = query_snippet(*extra, words);
  out.push_back(std::move(s));
}

// The files' text joined by line feeds; files that do not read are left out.
std::string joined_text(const std::vector<fs::path>& files) {
  std::string joined;
  bool any = false;
  for (const auto& f : files) {
    auto text = driver::read_utf8_file(f);
    if (!text) continue;
    if (any) joined += '\n';
    joined += *text;
    any = true;
  }
  return joined;
}

}  // namespace

std::vector<ImportableSession> importable_sessions(store::CliKind kind, std::vector<driver::OutsideSession> listed,
                                                   const std::vector<std::string>& words) {
  std::vector<ImportableSession> out;
  for (auto& o : listed) {
    std::string title = o.title_from_message ? clean_title(o.title) : o.title;
    if (trim_unicode_ws(title).empty()) title = fallback_title(o.session_id);
    std::optional<std::string> extra;
    if (!words.empty() && !o.only_given_title_searched) extra = joined_text(o.text_files);
    std::string searched = o.only_given_title_searched ? std::move(o.title) : title;
    keep_if_matches(out, {kind, std::move(o.session_id), std::move(title), o.updated_ms, std::nullopt, std::nullopt},
                    searched, extra, words);
  }
  return out;
}

}  // namespace tw::import_sessions
