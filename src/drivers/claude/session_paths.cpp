// Where Claude Code and Qoder keep a session's files, and which working directory a
// task's session really lives under.
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/claude/session_files.h"
#include "drivers/claude/transcript_lines.h"
#include "platform/folders.h"
#include "session/fs_util.h"
#include "session/json_text.h"

namespace tw::session {

using namespace detail;

namespace {
std::string_view root_name(bool qoder) { return qoder ? ".qoder" : ".claude"; }
std::string_view family_word(bool qoder) { return qoder ? "qoder" : "claude"; }
}  // namespace

fs::path home_dir_or_throw() {
  if (auto home = platform::home_dir()) return *home;
  throw AppError::internal("no home dir");
}

std::string claude_project_dir_name(std::string_view cwd) {
  std::string out;
  out.reserve(cwd.size());
  for (size_t i = 0; i < cwd.size();) {
    unsigned char c = static_cast<unsigned char>(cwd[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      out += keep ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // One dash per character, not per byte.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t k = 1;
    while (k < len && i + k < cwd.size() && (static_cast<unsigned char>(cwd[i + k]) & 0xC0) == 0x80) ++k;
    out += '-';
    i += k;
  }
  return out;
}

fs::path claude_project_dir(bool qoder, std::string_view cwd) {
  return home_dir_or_throw() / root_name(qoder) / "projects" / claude_project_dir_name(cwd);
}

fs::path claude_session_transcript_path(bool qoder, std::string_view cwd, std::string_view session_id) {
  check_file_name_id(session_id, "session id");
  return claude_project_dir(qoder, cwd) / (std::string(session_id) + ".jsonl");
}

fs::path claude_session_sidecar_path(bool qoder, std::string_view cwd, std::string_view session_id) {
  check_file_name_id(session_id, "session id");
  return claude_project_dir(qoder, cwd) / (std::string(session_id) + ".segments.jsonl");
}

fs::path claude_session_subagents_dir(bool qoder, std::string_view cwd, std::string_view session_id) {
  check_file_name_id(session_id, "session id");
  return claude_project_dir(qoder, cwd) / std::string(session_id) / "subagents";
}

fs::path claude_session_workflows_dir(bool qoder, std::string_view cwd, std::string_view session_id) {
  check_file_name_id(session_id, "session id");
  return claude_project_dir(qoder, cwd) / std::string(session_id) / "workflows";
}

SessionFiles claude_session_files(bool qoder, std::string_view cwd, std::string_view session_id) {
  return SessionFiles{claude_session_transcript_path(qoder, cwd, session_id),
                      claude_session_sidecar_path(qoder, cwd, session_id),
                      claude_session_subagents_dir(qoder, cwd, session_id)};
}

bool session_transcript_exists(std::optional<std::string_view> session_id, bool qoder, std::string_view cwd) {
  if (!session_id) return false;
  try {
    return path_exists(claude_session_transcript_path(qoder, cwd, *session_id));
  } catch (const AppError&) {
    return false;
  }
}

std::string locate_session_transcript(bool qoder, std::optional<std::string_view> worktree,
                                      std::string_view workspace,
                                      std::optional<std::string_view> session_id) {
  std::string fallback(worktree ? *worktree : workspace);
  if (!session_id) return fallback;
  if (worktree && session_transcript_exists(session_id, qoder, *worktree)) return std::string(*worktree);
  if (session_transcript_exists(session_id, qoder, workspace)) return std::string(workspace);
  fs::path projects;
  try {
    projects = home_dir_or_throw() / root_name(qoder) / "projects";
  } catch (const AppError&) {
    return fallback;
  }
  std::string prefix = claude_project_dir_name(workspace) + "--" + std::string(family_word(qoder)) + "-worktrees-";
  std::error_code ec;
  for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string candidate = std::string(workspace) + "/." + std::string(family_word(qoder)) + "/worktrees/" +
                            name.substr(prefix.size());
    std::error_code dec;
    if (fs::is_directory(candidate, dec) && session_transcript_exists(session_id, qoder, candidate)) {
      return candidate;
    }
  }
  return fallback;
}

std::optional<std::string> last_entered_worktree(const fs::path& transcript) {
  std::error_code ec;
  auto text = read_file(transcript, ec);
  if (!text) return std::nullopt;
  std::unordered_set<std::string> pending;
  std::optional<std::string> current;
  LineParser parser;
  for_each_line(*text, [&](std::string_view piece, size_t) {
    auto line = parser.parse(piece);
    if (!line) return;
    auto type = str_field(*line, "type");
    auto content = content_of(*line);
    if (!type || !content || !is_array(*content)) return;
    for (El block : array_of(*content)) {
      auto btype = str_field(block, "type");
      if (!btype) continue;
      if (*type == "assistant" && *btype == "tool_use") {
        auto name = str_field(block, "name");
        if (name && *name == "ExitWorktree") current.reset();
        auto id = str_field(block, "id");
        if (name && *name == "EnterWorktree" && id) pending.insert(std::string(*id));
      } else if (*type == "user" && *btype == "tool_result") {
        std::string id(str_field(block, "tool_use_id").value_or(""));
        if (pending.erase(id) == 0) continue;
        std::string result = tool_result_text(field(block, "content"));
        static constexpr std::string_view kAt = " worktree at ";
        static constexpr std::string_view kOn = " on branch ";
        size_t at = result.find(kAt);
        if (at == std::string::npos) continue;
        std::string_view rest = std::string_view(result).substr(at + kAt.size());
        size_t on = rest.find(kOn);
        if (on == std::string_view::npos) continue;
        current = std::string(helpers::trim_ascii(rest.substr(0, on)));
      }
    }
  });
  return current;
}

bool transcript_records_worktree(std::optional<std::string_view> session_id, bool qoder, std::string_view cwd) {
  if (!session_id) return false;
  try {
    return last_entered_worktree(claude_session_transcript_path(qoder, cwd, *session_id)).has_value();
  } catch (const AppError&) {
    return false;
  }
}

std::optional<Usage> claude_transcript_last_usage(std::string_view content) {
  LineParser parser;
  size_t end = content.size();
  while (end > 0) {
    size_t nl = content.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view piece = helpers::trim_ascii(content.substr(start, end - start));
    end = nl == std::string_view::npos ? 0 : nl;
    if (piece.empty()) continue;
    auto line = parser.parse(piece);
    if (!line) continue;
    auto type = str_field(*line, "type");
    if (!type || *type != "assistant" || true_field(*line, "isSidechain")) continue;
    if (auto usage = usage_from_message(*line)) return usage;
  }
  return std::nullopt;
}

}  // namespace tw::session
