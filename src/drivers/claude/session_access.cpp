// Claude Code's and Qoder's sessions as search and import read them: the transcript of a
// task's session, and the transcripts of a project folder the CLI wrote on its own.
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/core/line_file.h"
#include "base/json/limited.h"
#include "base/text/folded_find.h"
#include "base/text/text.h"
#include "drivers/claude/agent.h"
#include "drivers/claude/session_access.h"
#include "drivers/claude/session_files.h"
#include "session/line_json.h"
#include "session/text_rules.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::claude {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

class Transcript : public driver::SearchableSession {
 public:
  Transcript(store::CliKind family, std::string cwd, std::string id)
      : family_(family), cwd_(std::move(cwd)), id_(std::move(id)) {}

  std::vector<fs::path> files() const override {
    try {
      return {session::claude_session_transcript_path(qoder(), cwd_, id_)};
    } catch (const std::exception&) {
      return {};
    }
  }
  std::optional<std::string> command_folder() const override { return cwd_; }
  std::vector<session::HistoryEntry> read(const session::CommandNames& names) const override {
    try {
      return session::read_claude_session_history(qoder(), cwd_, id_, names);
    } catch (const std::exception& e) {
      log_line("[deep_search]", "解析 claude/qoder 历史失败,跳过(dir=" + cwd_ + "): " + e.what());
      return {};
    }
  }
  // The command names only shape the segments of user entries, which a search never reads.
  bool search(const session::CommandNames&,
              const std::function<bool(const session::HistoryEntry&)>& take) const override {
    try {
      session::search_claude_session_history(qoder(), cwd_, id_, take);
      return true;
    } catch (const std::exception& e) {
      log_line("[deep_search]", "解析 claude/qoder 历史失败,跳过(dir=" + cwd_ + "): " + e.what());
      return false;
    }
  }

 private:
  bool qoder() const { return family_ == store::CliKind::kQoder; }
  store::CliKind family_;
  std::string cwd_, id_;
};

// The title source a user line gives, or none when the line is passed over.
std::optional<std::string> user_line_title(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  if (auto sc = v.find("isSidechain"); sc != v.end() && *sc == true) return std::nullopt;
  if (auto origin = v.find("origin"); origin != v.end() && origin->is_object()) {
    auto kind = origin->find("kind");
    if (kind != origin->end() && *kind == "task-notification") return std::nullopt;
  }
  auto type = v.find("type");
  if (type == v.end() || *type != "user") return std::nullopt;
  auto msg = v.find("message");
  if (msg == v.end() || !msg->is_object()) return std::nullopt;
  auto content = msg->find("content");
  if (content == msg->end()) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->get<std::string>();
  } else if (content->is_array()) {
    if (session::is_interrupt_marker(*content)) return std::nullopt;
    text = session::user_content_text(*content);
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  if (!helpers::trim_unicode(text).starts_with("<command-message>")) return text;
  if (auto args = session::text_between(text, "<command-args>", "</command-args>")) {
    std::string_view a = helpers::trim_unicode(*args);
    if (!a.empty()) return std::string(a);
  }
  if (auto name = session::text_between(text, "<command-name>", "</command-name>")) {
    std::string_view n = helpers::trim_unicode(*name);
    if (!n.empty()) return n.starts_with("/") ? std::string(n) : "/" + std::string(n);
  }
  return std::nullopt;
}

// What a transcript's title is taken from, read a line at a time: the last non-blank AI
// title, else the first user line the user wrote. Once the first user line is known, only
// a line that can be an AI title is looked at through the fast parser: one that holds
// "ai-title" as it stands or an escape that could spell it; only the few lines that can
// give a title are read into a tree.
class TitleScan {
 public:
  void line(std::string_view line) {
    if (!can_give_title(line)) return;
    std::optional<std::string> type;
    if (auto fast = parser_.parse(line)) {
      if (!session::detail::is_object(*fast)) return;
      auto t = session::detail::str_field(*fast, "type");
      if (!t) return;
      type = std::string(*t);
    } else {
      // What the fast parser refuses (an integer past 64 bits, say) a tree may still take.
      Json v = tw::json::parse_limited<Json>(line, false);
      if (v.is_discarded() || !v.is_object()) return;
      auto t = v.find("type");
      if (t == v.end() || !t->is_string()) return;
      type = t->get<std::string>();
    }
    if (*type == "ai-title") {
      if (auto title = ai_title_of(tw::json::parse_limited<Json>(line, false))) ai_ = std::move(title);
    } else if (*type == "user" && !first_user_) {
      Json v = tw::json::parse_limited<Json>(line, false);
      if (!v.is_discarded()) first_user_ = user_line_title(v);
    }
  }
  // Whether the lines of `text` may change the title: false only once the first user line
  // is known and no AI title can stand there.
  bool can_give_title(std::string_view text) const {
    static constexpr std::string_view kMarks[] = {"ai-title", "\\u"};
    return !first_user_ || helpers::find_folded_any(text, kMarks).at != helpers::kNone;
  }
  std::optional<std::string> ai_title() const { return ai_; }
  std::string title() const { return ai_ ? *ai_ : first_user_.value_or(std::string()); }

 private:
  static std::optional<std::string> ai_title_of(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    auto title = v.find("aiTitle");
    if (title == v.end() || !title->is_string()) return std::nullopt;
    std::string_view t = helpers::trim_unicode(title->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }

  session::detail::LineParser parser_;
  std::optional<std::string> ai_;
  std::optional<std::string> first_user_;
};

class ClaudeSessionFiles : public driver::SessionFiles {
 public:
  const std::optional<std::string>* session_id(const store::Task& t) const override {
    return t.cli_kind == store::CliKind::kQoder ? &t.qoder_session_id : &t.claude_session_id;
  }
  void set_session_id(store::Conn& c, store::CliKind family, int64_t task_id, const std::string& id) const override {
    if (family == store::CliKind::kQoder) store::set_qoder_session_id(c, task_id, id);
    else store::set_claude_session_id(c, task_id, id);
  }

  std::unique_ptr<driver::SearchableSession> searchable(const store::Task& t,
                                                        const std::string* workspace) const override {
    bool qoder = t.cli_kind == store::CliKind::kQoder;
    const auto& sid = *session_id(t);
    if (!sid || sid->empty() || !workspace) return nullptr;
    std::optional<std::string_view> worktree;
    if (t.worktree_path && !t.worktree_path->empty()) worktree = *t.worktree_path;
    std::string cwd = session::locate_session_transcript(qoder, worktree, *workspace, *sid);
    if (!session::session_transcript_exists(*sid, qoder, cwd)) return nullptr;
    return std::make_unique<Transcript>(t.cli_kind, cwd, *sid);
  }

  // Both CLIs name a transcript by the session's UUID.
  bool outside_session_id(store::CliKind, std::string_view id) const override { return driver::is_uuid(id); }

  std::vector<driver::OutsideSession> scan_outside_sessions(store::CliKind family, std::string_view folder,
                                                            const driver::SameFolder&) const override {
    fs::path dir;
    try {
      dir = session::claude_project_dir(family == store::CliKind::kQoder, folder);
    } catch (const std::exception&) {
      return {};
    }
    return list_project_sessions(dir);
  }
};

}  // namespace

std::optional<std::string> last_ai_title(std::string_view transcript) {
  TitleScan scan;
  for_each_line(transcript, [&](std::string_view line, size_t) { scan.line(line); });
  return scan.ai_title();
}

std::string transcript_title(std::string_view transcript) {
  TitleScan scan;
  for_each_line(transcript, [&](std::string_view line, size_t) { scan.line(line); });
  return scan.title();
}

namespace {

// A line longer than this is read for a title only this far: what a title comes from (the
// line's type, an AI title, a prompt's first words) stands at its start, and the rest is
// only checked as UTF-8, so that one pasted file or tool result is not held whole.
constexpr size_t kTitleLineBytes = 1 << 20;
// Bytes read at a time: few enough that they are still in the core's cache while they are
// checked and scanned.
constexpr size_t kTitleReadBytes = 256 << 10;

// Whether `s`, inside a JSON string, ends with the escape of a surrogate pair's first half
// (an odd run of backslashes before "uD800" to "uDBFF").
bool ends_with_high_surrogate(std::string_view s) {
  if (s.size() < 6) return false;
  std::string_view tail = s.substr(s.size() - 6);
  if (tail[0] != '\\' || tail[1] != 'u' || (tail[2] | 0x20) != 'd' || std::string_view("89abAB").find(tail[3]) == std::string_view::npos) {
    return false;
  }
  size_t run = 0;
  for (size_t i = s.size() - 6; i > 0 && s[i - 1] == '\\'; --i) ++run;
  return run % 2 == 0;
}

// The start of a JSON line cut inside a string, closed there (the string, then the arrays
// and objects open around it) so that what stands before the cut parses; none when the cut
// is not inside a string.
std::optional<std::string> closed_at_cut(std::string_view head) {
  std::string open;          // '{' and '[' not closed yet
  bool in_string = false, key = false, key_next = false;
  size_t escape_at = std::string_view::npos;  // the last escape of the string, when one began
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (in_string) {
      if (escape_at != std::string_view::npos && i <= escape_at + (head[escape_at + 1] == 'u' ? 5 : 1)) continue;
      escape_at = std::string_view::npos;
      if (c == '\\') escape_at = i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      key = !open.empty() && open.back() == '{' && key_next;
      key_next = false;
    } else if (c == '{' || c == '[') {
      open += c;
      key_next = c == '{';
    } else if (c == '}' || c == ']') {
      if (!open.empty()) open.pop_back();
    } else if (c == ',') {
      key_next = !open.empty() && open.back() == '{';
    }
  }
  if (!in_string) return std::nullopt;
  std::string out(head);
  // An escape cut short goes, and then the first half of a surrogate pair left alone.
  if (escape_at != std::string_view::npos) {
    const bool unicode = escape_at + 1 < head.size() && head[escape_at + 1] == 'u';
    if (escape_at + (unicode ? 6 : 2) > head.size()) out.resize(escape_at);
  }
  if (ends_with_high_surrogate(out)) out.resize(out.size() - 6);
  out += key ? "\":null" : "\"";
  for (auto it = open.rbegin(); it != open.rend(); ++it) out += *it == '{' ? '}' : ']';
  return out;
}

// Where the last whole character of `s` ends (a character cut at the end is left out).
size_t whole_chars(std::string_view s) {
  size_t i = s.size();
  for (size_t back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80; ++back) --i;
  if (i == 0) return s.size();
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return s.size() - (i - 1) >= len ? s.size() : i - 1;
}

}  // namespace

std::optional<std::string> transcript_file_title(const fs::path& transcript) {
  std::error_code ec;
  auto file = LineFile::open(transcript, ec, /*regular_only=*/true);
  if (!file) return std::nullopt;
  TitleScan scan;
  // The buffer holds whole lines up to the cap; a longer line's head is kept while the rest
  // of it passes through the buffer, checked and let go. A file that is not UTF-8
  // throughout has no title, wherever its bad byte lies.
  const size_t cap = kTitleLineBytes + (64 << 10);
  // Left unset: a small file touches only the pages it fills.
  const auto buf = std::make_unique_for_overwrite<char[]>(cap);
  uint64_t offset = 0;
  size_t filled = 0;
  bool eof = false;
  std::optional<std::string> head;  // a long line's head, while its rest is read
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) scan.line(line);
  };
  while (!eof || filled > 0) {
    // What is left from the last read is part of a line: it holds no line feed.
    const size_t carried = filled;
    if (!eof) {
      const size_t want = std::min(cap - filled, kTitleReadBytes);
      auto n = file->read_up_to(offset, buf.get() + filled, want);
      if (!n) return std::nullopt;
      eof = *n < want;
      filled += *n;
      offset += *n;
    }
    std::string_view data(buf.get(), filled);
    const void* last_feed =
        filled > carried ? memrchr(buf.get() + carried, '\n', filled - carried) : nullptr;
    const size_t lines_end =
        last_feed ? static_cast<size_t>(static_cast<const char*>(last_feed) - buf.get()) : 0;
    if (!simdjson::validate_utf8(data.data(), lines_end)) return std::nullopt;
    // Lines that cannot change the title are passed over together.
    size_t begin = !head && last_feed && !scan.can_give_title(data.substr(0, lines_end)) ? lines_end + 1 : 0;
    for (size_t nl; last_feed && begin <= lines_end && (nl = data.find('\n', begin)) != std::string_view::npos; begin = nl + 1) {
      std::string_view line = data.substr(begin, nl - begin);
      if (head) {
        if (auto closed = closed_at_cut(*head)) scan.line(*closed);
        head.reset();
      } else {
        take(line);
      }
    }
    std::string_view rest = data.substr(begin);
    if (eof) {
      if (!simdjson::validate_utf8(rest.data(), rest.size())) return std::nullopt;
      if (head) {
        if (auto closed = closed_at_cut(*head)) scan.line(*closed);
      } else {
        take(rest);
      }
      break;
    }
    if (!head && rest.size() >= kTitleLineBytes) {
      head = std::string(rest.substr(0, whole_chars(rest.substr(0, kTitleLineBytes))));
    }
    if (head) {
      // Only a character cut at the buffer's end waits for the next read.
      const size_t checked = whole_chars(rest);
      if (!simdjson::validate_utf8(rest.data(), checked)) return std::nullopt;
      rest = rest.substr(checked);
    }
    if (rest.data() != buf.get()) std::memmove(buf.get(), rest.data(), rest.size());
    filled = rest.size();
  }
  return scan.title();
}

std::vector<driver::OutsideSession> list_project_sessions(const fs::path& project_dir) {
  struct Found {
    driver::OutsideSession s;
    fs::file_time_type mtime;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(project_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code tec;
    // Only the transcripts the CLI wrote here: a link could show any file of the machine.
    if (p.extension() != ".jsonl" || it->symlink_status(tec).type() != fs::file_type::regular) continue;
    std::string id = p.stem().string();
    // Our own sidecars ("<session>.segments.jsonl") sit beside the transcripts.
    if (!helpers::is_valid_utf8(id) || id.ends_with(".segments")) continue;
    driver::OutsideSession s;
    s.session_id = id;
    s.title_from_message = true;
    s.updated_ms = driver::file_modified_ms(p).value_or(0);
    s.read_title = [p] { return transcript_file_title(p); };
    s.text_files = {p};
    found.push_back({std::move(s), it->last_write_time(tec)});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime < b.mtime; });
  std::vector<driver::OutsideSession> out;
  for (auto& f : found) out.push_back(std::move(f.s));
  return out;
}

std::shared_ptr<const driver::SessionFiles> ClaudeAgent::session_files() const {
  static const auto files = std::make_shared<const ClaudeSessionFiles>();
  return files;
}

}  // namespace tw::claude
