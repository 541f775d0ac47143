// What list_importable_sessions makes of the sessions a family's driver lists: their
// titles, and the ones the search words keep, with their snippets, their text read a line
// at a time. Nothing here fails: an unreadable file only drops what depended on it.
#include "base/core/line_file.h"
#include "base/text/text.h"
#include "features/import_sessions/import_sessions.h"
#include "features/import_sessions/search.h"
#include "features/import_sessions/utf8.h"

namespace tw::import_sessions {

using namespace detail;

namespace {

bool valid_utf8_lines(LineFile& file) {
  std::string_view piece;
  while (file.next(piece)) {
    if (!helpers::is_valid_utf8(piece)) return false;
  }
  return !file.error();
}

// Feeds the files' text, joined by line feeds, to the search, a line at a time. A file is
// part of the text only when it is a regular file that reads whole as UTF-8, which is
// known only once it has been read through: each is checked before it is searched.
void search_files(StreamedSearch& search, const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    auto file = LineFile::open(f, ec, /*regular_only=*/true);
    if (!file || !valid_utf8_lines(*file)) continue;
    file->rewind();
    std::string_view piece;
    while (file->next(piece)) {
      if (!search.piece(piece)) return;
    }
  }
  search.finish();
}

}  // namespace

std::vector<ImportableSession> importable_sessions(store::CliKind kind, std::vector<driver::OutsideSession> listed,
                                                   const std::vector<std::string>& words) {
  std::vector<ImportableSession> out;
  for (auto& o : listed) {
    std::string title = o.title_from_message ? clean_title(o.title) : o.title;
    if (trim_unicode_ws(title).empty()) title = fallback_title(o.session_id);
    ImportableSession s{kind, std::move(o.session_id), std::move(title), o.updated_ms, std::nullopt, std::nullopt};
    if (!words.empty()) {
      if (o.only_given_title_searched) {
        if (!session_matches_query(o.title, std::nullopt, words)) continue;
      } else {
        StreamedSearch search(words, s.title);
        search_files(search, o.text_files);
        if (!search.matches()) continue;
        s.snippet = search.snippet();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tw::import_sessions
