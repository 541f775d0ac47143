// The per-family scans behind list_importable_sessions. Nothing here fails: an
// unreadable folder, file or line only drops what depended on it.
#include <algorithm>
#include <map>

#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/claude/claude.h"
#include "drivers/codex/codex.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/cli_path.h"
#include "features/import_sessions/import_sessions.h"
#include "features/import_sessions/utf8.h"
#include "session/session.h"

namespace tw::import_sessions {

using namespace detail;

namespace {

// Scans drop what they cannot read, so the reason is not kept.
std::optional<std::string> read_whole(const fs::path& p) {
  std::error_code ec;
  return read_file(p, ec);
}

std::optional<std::string> read_utf8(const fs::path& p) {
  auto text = read_whole(p);
  if (!text || !helpers::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// Keeps a listed session when it matches the words, with its snippet.
void keep_if_matches(std::vector<ImportableSession>& out, ImportableSession s,
                     const std::optional<std::string>& extra, const std::vector<std::string>& words) {
  std::optional<std::string_view> ex;
  if (extra) ex = *extra;
  if (!session_matches_query(s.title, ex, words)) return;
  if (extra) s.snippet = query_snippet(*extra, words);
  out.push_back(std::move(s));
}

// ---- Claude Code and Qoder

std::vector<ImportableSession> scan_claude(bool qoder, std::string_view workspace,
                                           const std::vector<std::string>& words) {
  fs::path dir;
  try {
    dir = session::claude_project_dir(qoder, workspace);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<ImportableSession> out;
  for (auto& ps : list_project_sessions(dir)) {
    std::optional<std::string> extra;
    if (!words.empty()) extra = read_utf8(dir / (ps.session_id + ".jsonl"));
    ImportableSession s{qoder ? store::CliKind::kQoder : store::CliKind::kClaude, std::move(ps.session_id),
                        std::move(ps.title), ps.updated_ms, std::nullopt, std::nullopt};
    keep_if_matches(out, std::move(s), extra, words);
  }
  return out;
}

// ---- Codex

constexpr size_t kIdBytes = 36;

std::optional<std::string> rollout_session_id(const fs::path& file) {
  std::string stem = file.stem().string();
  if (!helpers::is_valid_utf8(stem) || stem.size() < kIdBytes) return std::nullopt;
  size_t at = stem.size() - kIdBytes;
  if ((static_cast<unsigned char>(stem[at]) & 0xC0) == 0x80) return std::nullopt;
  return stem.substr(at);
}

// "rollout-2024-05-01T10-20-30-<id>" → the time in its name.
int64_t time_from_rollout_name(const fs::path& file) {
  std::string stem = file.stem().string();
  if (!stem.starts_with("rollout-") || stem.size() <= 44) return 0;
  std::string_view stamp = std::string_view(stem).substr(8, stem.size() - 8 - 37);
  size_t t = stamp.find('T');
  if (t == std::string_view::npos) return 0;
  std::string time(stamp.substr(t + 1));
  std::replace(time.begin(), time.end(), '-', ':');
  std::string text = std::string(stamp.substr(0, t)) + "T" + time + "Z";
  return session::parse_timestamp_ms(text).value_or(0);
}

struct CodexHead {
  std::optional<std::string> cwd;
  std::optional<std::string> first_message;
};

CodexHead read_codex_head(std::string_view text) {
  CodexHead head;
  std::vector<std::string_view> lines;
  session_lines(text, lines);
  bool have_cwd = false, have_msg = false;
  for (std::string_view line : lines) {
    if (have_cwd && have_msg) break;
    Json v = tw::json::parse_limited<Json>(line, false);
    if (v.is_discarded() || !v.is_object()) continue;
    auto type = v.find("type");
    auto payload = v.find("payload");
    if (type == v.end() || !type->is_string()) continue;
    bool payload_obj = payload != v.end() && payload->is_object();
    if (!have_cwd && *type == "session_meta") {
      have_cwd = true;
      if (payload_obj) {
        auto cwd = payload->find("cwd");
        if (cwd != payload->end() && cwd->is_string()) head.cwd = cwd->get<std::string>();
      }
    } else if (!have_msg && *type == "event_msg" && payload_obj) {
      auto ptype = payload->find("type");
      if (ptype == payload->end() || *ptype != "user_message") continue;
      have_msg = true;
      auto msg = payload->find("message");
      if (msg != payload->end() && msg->is_string()) head.first_message = msg->get<std::string>();
    }
  }
  return head;
}

std::vector<ImportableSession> scan_codex(std::string_view workspace, const std::vector<std::string>& words) {
  std::map<std::string, std::vector<fs::path>> groups;
  for (const auto& dir : session::codex_sessions_dir()) {
    std::vector<fs::path> files;
    session::collect_rollout_files(dir, files);
    for (auto& f : files) {
      if (auto id = rollout_session_id(f)) groups[*id].push_back(std::move(f));
    }
  }
  std::vector<ImportableSession> out;
  for (auto& [id, files] : groups) {
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    auto first = read_whole(files.front());
    if (!first) continue;
    CodexHead head = read_codex_head(helpers::lossy_utf8(*first));
    if (!head.cwd || !same_path(*head.cwd, workspace)) continue;
    std::string title = head.first_message ? clean_title(*head.first_message) : std::string();
    if (title.empty()) title = fallback_title(id);
    int64_t updated = 0;
    if (auto ms = modified_ms(files.back())) updated = *ms;
    else updated = time_from_rollout_name(files.back());
    std::optional<std::string> extra;
    if (!words.empty()) {
      std::string joined;
      bool any = false;
      for (const auto& f : files) {
        auto text = read_utf8(f);
        if (!text) continue;
        if (any) joined += '\n';
        joined += *text;
        any = true;
      }
      extra = std::move(joined);
    }
    keep_if_matches(out, {store::CliKind::kCodex, id, std::move(title), updated, std::nullopt, std::nullopt}, extra,
                    words);
  }
  return out;
}

// ---- Kimi Code

struct KimiIndexRecord {
  std::string session_dir;
  std::string work_dir;
};

bool inside(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (c == child.end() || *c != *r) return false;
  }
  return true;
}

struct KimiState {
  std::optional<std::string> title;
  bool custom = false;
  std::optional<int64_t> updated_at;
};

KimiState read_kimi_state(const fs::path& dir) {
  KimiState st;
  auto text = read_utf8(dir / "state.json");
  if (!text) return st;
  Json v = tw::json::parse_limited<Json>(*text, false);
  if (v.is_discarded() || !v.is_object()) return st;
  if (auto t = v.find("title"); t != v.end() && t->is_string()) st.title = t->get<std::string>();
  if (auto c = v.find("isCustomTitle"); c != v.end() && c->is_boolean()) st.custom = c->get<bool>();
  if (auto u = v.find("updatedAt"); u != v.end()) {
    if (u->is_number_integer() && !(u->is_number_unsigned() && u->get<uint64_t>() > INT64_MAX)) {
      st.updated_at = u->get<int64_t>();
    } else if (u->is_string()) {
      st.updated_at = session::parse_timestamp_ms(u->get_ref<const std::string&>());
    }
  }
  return st;
}

std::vector<ImportableSession> scan_kimi(std::string_view workspace, const std::vector<std::string>& words) {
  fs::path home;
  try {
    home = cli_path::kimi_code_home();
  } catch (const std::exception&) {
    return {};
  }
  auto index = read_utf8(home / "session_index.jsonl");
  if (!index) return {};
  std::map<std::string, KimiIndexRecord> records;
  std::vector<std::string_view> lines;
  session_lines(*index, lines);
  for (std::string_view line : lines) {
    Json v = tw::json::parse_limited<Json>(line, false);
    if (v.is_discarded() || !v.is_object()) continue;
    auto id = v.find("sessionId");
    if (id == v.end() || !id->is_string()) continue;
    KimiIndexRecord r;
    if (auto d = v.find("sessionDir"); d != v.end() && d->is_string()) r.session_dir = d->get<std::string>();
    if (auto w = v.find("workDir"); w != v.end() && w->is_string()) r.work_dir = w->get<std::string>();
    records[id->get<std::string>()] = std::move(r);
  }
  std::error_code ec;
  fs::path home_real = fs::canonical(home, ec);
  if (ec) return {};
  std::vector<ImportableSession> out;
  for (const auto& [id, r] : records) {
    if (r.work_dir.empty() || !same_path(r.work_dir, workspace)) continue;
    fs::path dir = fs::path(r.session_dir).is_absolute() ? fs::path(r.session_dir) : home / r.session_dir;
    // The index is outside input: a folder that resolves out of the home is not read.
    fs::path real = fs::canonical(dir, ec);
    if (ec || !inside(real, home_real)) continue;
    KimiState st = read_kimi_state(real);
    std::string title;
    if (st.custom && st.title && !trim_unicode_ws(*st.title).empty()) {
      title = *st.title;
    } else {
      for (const auto& e : session::parse_kimi_wire_history(real / "agents" / "main" / "wire.jsonl")) {
        if (auto* p = std::get_if<session::kimi::UserPrompt>(&e)) {
          title = clean_title(p->text);
          break;
        }
      }
      if (title.empty()) title = fallback_title(id);
    }
    int64_t updated = st.updated_at ? *st.updated_at : modified_ms(real).value_or(0);
    std::optional<std::string> extra;
    if (!words.empty()) extra = read_utf8(real / "agents" / "main" / "wire.jsonl");
    keep_if_matches(out, {store::CliKind::kKimi, id, std::move(title), updated, std::nullopt, std::nullopt}, extra,
                    words);
  }
  return out;
}

}  // namespace

std::vector<ProjectSession> list_project_sessions(const fs::path& project_dir) {
  struct Found {
    ProjectSession s;
    fs::file_time_type mtime;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(project_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code tec;
    if (p.extension() != ".jsonl" || !it->is_regular_file(tec)) continue;
    std::string id = p.stem().string();
    // Our own sidecars ("<session>.segments.jsonl") sit beside the transcripts.
    if (!helpers::is_valid_utf8(id) || id.ends_with(".segments")) continue;
    ProjectSession s{id, {}, modified_ms(p).value_or(0)};
    if (auto text = read_utf8(p)) s.title = transcript_title(*text);
    if (s.title.empty()) s.title = fallback_title(id);
    found.push_back({std::move(s), it->last_write_time(tec)});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime < b.mtime; });
  std::vector<ProjectSession> out;
  for (auto& f : found) out.push_back(std::move(f.s));
  return out;
}

std::vector<ImportableSession> scan_importable_sessions(store::CliKind kind, std::string_view workspace_path,
                                                        const std::vector<std::string>& words) {
  switch (kind) {
    case store::CliKind::kClaude: return scan_claude(false, workspace_path, words);
    case store::CliKind::kQoder: return scan_claude(true, workspace_path, words);
    case store::CliKind::kCodex: return scan_codex(workspace_path, words);
    case store::CliKind::kKimi: return scan_kimi(workspace_path, words);
    default: return {};
  }
}

}  // namespace tw::import_sessions
