// Changes to a session's files after the fact: fork to a new session, cut before an
// edited message, roll back an unfinished turn, put aside orphaned sub-agents. Cuts are
// preceded by a backup, rewrites go through a temporary sibling, and nothing is deleted
// that is not a copy we made ourselves.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/core/core.h"
#include "drivers/claude/session_files.h"
#include "drivers/claude/transcript_lines.h"
#include "session/fs_util.h"
#include "session/json_text.h"
#include "session/sidecar.h"

namespace tw::session {

using namespace detail;

namespace {

std::string errno_text() { return std::strerror(errno); }

std::string read_or_io(const fs::path& path) {
  std::error_code ec;
  auto text = read_file(path, ec);
  if (!text) throw AppError::io(os_error_text(ec));
  return std::move(*text);
}

// Ids of the tool uses that stay in `text`.
std::set<std::string> tool_use_ids(std::string_view text) {
  std::set<std::string> out;
  LineParser parser;
  for_each_line(text, [&](std::string_view piece, size_t) {
    auto line = parser.parse(piece);
    if (!line) return;
    auto type = str_field(*line, "type");
    auto content = content_of(*line);
    if (!type || *type != "assistant" || !content || !is_array(*content)) return;
    for (El block : array_of(*content)) {
      auto btype = str_field(block, "type");
      auto id = str_field(block, "id");
      if (btype && *btype == "tool_use" && id) out.insert(std::string(*id));
    }
  });
  return out;
}

void create_parent(const fs::path& file) {
  if (file.parent_path().empty()) return;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw AppError::io(os_error_text(ec));
}

}  // namespace

std::set<std::string> read_prompt_ids(const fs::path& transcript) {
  if (!path_exists(transcript)) return {};
  std::string text = read_or_io(transcript);
  std::set<std::string> out;
  LineParser parser;
  for_each_line(text, [&](std::string_view piece, size_t) {
    auto line = parser.parse(piece);
    if (!line) return;
    if (auto id = str_field(*line, "promptId")) out.insert(std::string(*id));
  });
  return out;
}

uint64_t count_user_messages(const fs::path& transcript) {
  std::error_code ec;
  auto text = read_file(transcript, ec);
  if (!text) return 0;
  uint64_t count = 0;
  LineParser parser;
  for_each_line(*text, [&](std::string_view piece, size_t) {
    auto line = parser.parse(piece);
    if (line && is_real_user_message(*line)) ++count;
  });
  return count;
}

RollbackOutcome rollback_jsonl(const fs::path& transcript, const std::set<std::string>& keep) {
  RollbackOutcome outcome;
  if (!path_exists(transcript)) return outcome;
  std::string text = read_or_io(transcript);
  std::string kept;
  kept.reserve(text.size());
  bool dropped = false;
  bool any = false;
  LineParser parser;
  for_each_line(text, [&](std::string_view piece, size_t) {
    bool stays = true;
    if (!piece.empty()) {
      auto line = parser.parse(piece);
      if (!line) {
        stays = false;
      } else if (auto id = str_field(*line, "promptId")) {
        stays = !keep.empty() && keep.count(std::string(*id)) != 0;
        if (stays) outcome.earlier_prompts_kept = true;
      }
    }
    if (!stays) {
      dropped = true;
      return;
    }
    if (any) kept += '\n';
    kept.append(piece);
    any = true;
  });
  if (!dropped) return outcome;
  if (!kept.empty()) kept += '\n';
  fs::path tmp = transcript;
  tmp.replace_extension("jsonl.tmp");
  replace_file_contents(transcript, tmp, kept);
  outcome.rewritten = true;
  return outcome;
}

RewindOutcome rewind_transcript(const fs::path& transcript, uint64_t index, const Clock& now) {
  std::error_code ec;
  auto text = read_file(transcript, ec);
  if (!text) throw AppError::io("read " + transcript.string() + ": " + os_error_text(ec));
  std::optional<size_t> cut;
  uint64_t seen = 0;
  LineParser parser;
  for_each_line(*text, [&](std::string_view piece, size_t offset) {
    if (cut) return;
    auto line = parser.parse(piece);
    if (!line || !is_real_user_message(*line)) return;
    if (seen == index) cut = offset;
    ++seen;
  });
  if (!cut) {
    throw AppError::index_out_of_range("user_message_index=" + std::to_string(index) + " of " +
                                       std::to_string(seen));
  }
  RewindOutcome outcome;
  outcome.kept_tool_use_ids = tool_use_ids(std::string_view(*text).substr(0, *cut));
  outcome.backup_path = transcript.parent_path() / (transcript.filename().string() + ".bak." + std::to_string(now()));
  std::error_code cec;
  fs::copy_file(transcript, outcome.backup_path, fs::copy_options::overwrite_existing, cec);
  if (cec) throw AppError::io("backup to " + outcome.backup_path.string() + ": " + os_error_text(cec));
  // O_NOFOLLOW: a transcript replaced by a link is not cut through it.
  int fd = ::open(transcript.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw AppError::io("open for truncate " + transcript.string() + ": " + errno_text());
  if (::ftruncate(fd, static_cast<off_t>(*cut)) != 0) {
    std::string err = errno_text();
    ::close(fd);
    throw AppError::io("set_len " + transcript.string() + ": " + err);
  }
  ::fsync(fd);
  ::close(fd);
  return outcome;
}

size_t cleanup_orphan_subagents(const fs::path& folder, const std::set<std::string>& kept, const Clock& now) {
  if (!is_dir_nofollow(folder)) return 0;
  int64_t ms = now();
  std::vector<fs::path> metas;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw AppError::io("read_dir " + folder.string() + ": " + os_error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || name.size() < 10 || name.substr(name.size() - 10) != ".meta.json") continue;
    metas.push_back(it->path());
  }
  size_t count = 0;
  LineParser parser;
  for (const auto& meta : metas) {
    if (!is_regular_file_nofollow(meta)) continue;
    std::error_code rec;
    auto text = read_file(meta, rec);
    if (!text) continue;
    auto value = parser.parse(*text);
    if (!value) continue;
    auto id = str_field(*value, "toolUseId");
    if (!id || id->empty()) continue;
    if (!kept.empty() && kept.count(std::string(*id))) continue;
    std::string stem = meta.filename().string();
    while (stem.size() >= 10 && stem.substr(stem.size() - 10) == ".meta.json") stem.resize(stem.size() - 10);
    std::error_code mec;
    fs::rename(meta, bak_sibling(meta, ms), mec);
    if (!mec) ++count;
    fs::path transcript = folder / (stem + ".jsonl");
    if (path_exists(transcript)) {
      std::error_code tec;
      fs::rename(transcript, folder / (stem + ".jsonl.bak." + std::to_string(ms)), tec);
      if (!tec) ++count;
    }
  }
  return count;
}

void fork_claude_session_files(const SessionFiles& source, const SessionFiles& target,
                               uint64_t through, const Clock& now) {
  if (!path_exists(source.transcript)) throw AppError::not_found("source jsonl " + source.transcript.string());
  if (source.transcript == target.transcript || source.sidecar == target.sidecar ||
      source.subagents_dir == target.subagents_dir) {
    throw AppError::invalid("fork target is the source session");
  }
  create_parent(target.transcript);
  copy_file_over(source.transcript, target.transcript);

  std::optional<std::set<std::string>> kept;
  uint64_t count = count_user_messages(target.transcript);
  // through + 1 < count, without overflowing at the top of the range.
  if (count > 0 && through < count - 1) {
    RewindOutcome outcome = rewind_transcript(target.transcript, through + 1, now);
    std::error_code ec;
    fs::remove(outcome.backup_path, ec);  // a copy of the untouched source
    kept = std::move(outcome.kept_tool_use_ids);
  }

  if (path_exists(source.sidecar)) {
    create_parent(target.sidecar);
    copy_file_over(source.sidecar, target.sidecar);
    uint64_t bound = through >= UINT32_MAX ? UINT32_MAX : through + 1;
    truncate_sidecar_from_ordinal(target.sidecar, static_cast<uint32_t>(bound), now);
  }
  if (is_dir_nofollow(source.subagents_dir)) copy_dir_recursive(source.subagents_dir, target.subagents_dir);
  if (kept) cleanup_orphan_subagents(target.subagents_dir, *kept, now);
}

}  // namespace tw::session
