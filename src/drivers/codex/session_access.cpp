// Codex's threads as search and import read them: a task's rollout files, and the
// rollouts of the sessions folders grouped by thread for import.
#include <algorithm>
#include <map>

#include "base/core/line_file.h"
#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/codex/codex.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::codex {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class Rollout : public driver::SearchableSession {
 public:
  explicit Rollout(std::string thread) : thread_(std::move(thread)) {}
  std::vector<fs::path> files() const override { return session::list_codex_rollout_files(thread_); }
  std::vector<session::HistoryEntry> read(const session::CommandNames&) const override {
    return session::load_codex_rollout_history(thread_);
  }

 private:
  std::string thread_;
};

constexpr size_t kIdBytes = 36;

// "rollout-<time>-<thread>.jsonl", and "rollout-<time>-<thread>_<segment>.jsonl" for the
// files an edit-and-resend adds to the thread: both belong to <thread>.
std::optional<std::string> rollout_session_id(const fs::path& file) {
  std::string stem = file.stem().string();
  if (size_t segment = stem.find('_'); segment != std::string::npos) stem.resize(segment);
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

// The working folder and the first prompt of a thread's first rollout file, read a line at
// a time up to where both are known. Bytes that are not UTF-8 are read as replacement
// characters; none when the file cannot be opened or read.
std::optional<CodexHead> read_codex_head(const fs::path& file) {
  std::error_code ec;
  auto lines = LineFile::open(file, ec, /*regular_only=*/true);
  if (!lines) return std::nullopt;
  CodexHead head;
  bool have_cwd = false, have_msg = false;
  std::string repaired;
  bool read = for_each_file_line(*lines, [&](std::string_view line, uint64_t) {
    if (!helpers::is_valid_utf8(line)) {
      repaired = helpers::lossy_utf8(line);
      line = repaired;
    }
    if (!have_cwd) {
      Json v = tw::json::parse_limited<Json>(line, false);
      auto type = v.is_object() ? v.find("type") : v.end();
      if (v.is_object() && type != v.end() && *type == "session_meta") {
        have_cwd = true;
        auto payload = v.find("payload");
        if (payload != v.end() && payload->is_object()) {
          auto cwd = payload->find("cwd");
          if (cwd != payload->end() && cwd->is_string()) head.cwd = cwd->get<std::string>();
        }
        return !have_msg;
      }
    }
    if (!have_msg) {
      if (auto prompt = session::rollout_user_prompt(line)) {
        have_msg = true;
        head.first_message = std::move(*prompt);
      }
    }
    return !(have_cwd && have_msg);
  });
  if (!read) return std::nullopt;
  return head;
}

class CodexSessionFiles : public driver::SessionFiles {
 public:
  const std::optional<std::string>* session_id(const store::Task& t) const override { return &t.codex_thread_id; }
  void set_session_id(store::Conn& c, store::CliKind, int64_t task_id, const std::string& id) const override {
    store::set_codex_thread_id(c, task_id, id);
  }

  std::unique_ptr<driver::SearchableSession> searchable(const store::Task& t, const std::string*) const override {
    if (!t.codex_thread_id || t.codex_thread_id->empty()) return nullptr;
    return std::make_unique<Rollout>(*t.codex_thread_id);
  }

  // A rollout file's name ends with the thread's UUID.
  bool outside_session_id(store::CliKind, std::string_view id) const override { return driver::is_uuid(id); }

  std::vector<driver::OutsideSession> scan_outside_sessions(store::CliKind, std::string_view,
                                                            const driver::SameFolder& same) const override {
    std::map<std::string, std::vector<fs::path>> groups;
    for (const auto& dir : session::codex_sessions_dir()) {
      std::vector<fs::path> files;
      session::collect_rollout_files(dir, files);
      for (auto& f : files) {
        if (auto id = rollout_session_id(f)) groups[*id].push_back(std::move(f));
      }
    }
    std::vector<driver::OutsideSession> out;
    for (auto& [id, files] : groups) {
      std::sort(files.begin(), files.end(),
                [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
      auto head = read_codex_head(files.front());
      if (!head || !head->cwd || !same(*head->cwd)) continue;
      driver::OutsideSession s;
      s.session_id = id;
      s.title = head->first_message.value_or("");
      s.title_from_message = true;
      if (auto ms = driver::file_modified_ms(files.back())) s.updated_ms = *ms;
      else s.updated_ms = time_from_rollout_name(files.back());
      s.text_files = std::move(files);
      out.push_back(std::move(s));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<const driver::SessionFiles> CodexAgent::session_files() const {
  static const auto files = std::make_shared<const CodexSessionFiles>();
  return files;
}

}  // namespace tw::codex
