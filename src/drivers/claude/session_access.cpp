// Claude Code's and Qoder's sessions as search and import read them: the transcript of a
// task's session, and the transcripts of a project folder the CLI wrote on its own.
#include <algorithm>

#include "base/core/line_file.h"
#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/claude/claude.h"
#include "session/line_json.h"
#include "session/text_rules.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::claude {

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
// title, else the first user line the user wrote. Every line is looked at through the
// fast parser; only the few that can give a title are read into a tree.
class TitleScan {
 public:
  void line(std::string_view line) {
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

std::optional<std::string> transcript_file_title(const fs::path& transcript) {
  std::error_code ec;
  auto file = LineFile::open(transcript, ec, /*regular_only=*/true);
  if (!file) return std::nullopt;
  TitleScan scan;
  bool valid = true;
  bool read = for_each_file_line(*file, [&](std::string_view line, uint64_t) {
    // A file that is not UTF-8 throughout has no title, wherever its bad byte lies.
    if (!valid) return;
    if (!helpers::is_valid_utf8(line)) {
      valid = false;
      return;
    }
    scan.line(line);
  });
  if (!read || !valid) return std::nullopt;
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
    s.title = transcript_file_title(p).value_or(std::string());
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
