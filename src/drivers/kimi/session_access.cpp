// Kimi Code's sessions as search and import read them: a task's main wire log, and the
// sessions its index lists for a working folder.
#include <algorithm>
#include <cctype>
#include <map>

#include "base/core/line_file.h"
#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/kimi/cli.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/cli_path.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::kimi {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

fs::path main_wire(const fs::path& dir) { return dir / "agents" / "main" / "wire.jsonl"; }

class Wire : public driver::SearchableSession {
 public:
  explicit Wire(fs::path dir) : dir_(std::move(dir)) {}
  std::vector<fs::path> files() const override {
    std::error_code ec;
    fs::path wire = main_wire(dir_);
    if (fs::exists(wire, ec)) return {wire};
    return {};
  }
  std::vector<session::HistoryEntry> read(const session::CommandNames&) const override {
    fs::path wire = main_wire(dir_);
    std::error_code ec;
    if (!fs::is_regular_file(wire, ec)) {
      log_line("[deep_search]", "kimi wire 文件不存在或不可读,跳过: " + lossy_utf8(wire.string()));
      return {};
    }
    return session::kimi_entries_to_history(session::parse_kimi_wire_history(wire), std::nullopt);
  }

 private:
  fs::path dir_;
};

struct IndexRecord {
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

struct SessionState {
  std::optional<std::string> title;
  bool custom = false;
  std::optional<int64_t> updated_at;
};

SessionState read_session_state(const fs::path& dir) {
  SessionState st;
  auto text = driver::read_utf8_file(dir / "state.json");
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

class KimiSessionFiles : public driver::SessionFiles {
 public:
  explicit KimiSessionFiles(std::function<std::optional<fs::path>(std::string_view)> session_dir)
      : session_dir_(std::move(session_dir)) {}

  const std::optional<std::string>* session_id(const store::Task& t) const override { return &t.kimi_session_id; }
  void set_session_id(store::Conn& c, store::CliKind, int64_t task_id, const std::string& id) const override {
    store::set_kimi_session_id(c, task_id, id);
  }

  std::unique_ptr<driver::SearchableSession> searchable(const store::Task& t, const std::string*) const override {
    if (!t.kimi_session_id || t.kimi_session_id->empty()) return nullptr;
    auto dir = session_dir_(*t.kimi_session_id);
    if (!dir) return nullptr;
    return std::make_unique<Wire>(*dir);
  }

  // The CLI names a session's folder by its id: a plain name of letters, digits, dots,
  // dashes and underscores (a UUID as it writes them), never one that reads as an option.
  bool outside_session_id(store::CliKind, std::string_view id) const override {
    if (id.empty() || id.size() > 128 || id.front() == '-' || id.front() == '.') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
  }

  std::vector<driver::OutsideSession> scan_outside_sessions(store::CliKind, std::string_view,
                                                            const driver::SameFolder& same) const override {
    fs::path home;
    try {
      home = kimi::kimi_code_home();
    } catch (const std::exception&) {
      return {};
    }
    // The index grows with every session the CLI ever ran: read a line at a time. One that
    // is not UTF-8 throughout is not read, as when it is read whole.
    std::error_code iec;
    auto index = LineFile::open(home / "session_index.jsonl", iec, /*regular_only=*/true);
    if (!index) return {};
    std::string_view piece;
    while (index->next(piece)) {
      if (!helpers::is_valid_utf8(piece)) return {};
    }
    if (index->error()) return {};
    index->rewind();
    std::map<std::string, IndexRecord> records;
    for_each_file_line(*index, [&](std::string_view line, uint64_t) {
      Json v = tw::json::parse_limited<Json>(line, false);
      if (v.is_discarded() || !v.is_object()) return;
      auto id = v.find("sessionId");
      if (id == v.end() || !id->is_string()) return;
      IndexRecord r;
      if (auto d = v.find("sessionDir"); d != v.end() && d->is_string()) r.session_dir = d->get<std::string>();
      if (auto w = v.find("workDir"); w != v.end() && w->is_string()) r.work_dir = w->get<std::string>();
      records[id->get<std::string>()] = std::move(r);
    });
    std::error_code ec;
    fs::path home_real = fs::canonical(home, ec);
    if (ec) return {};
    std::vector<driver::OutsideSession> out;
    for (const auto& [id, r] : records) {
      if (r.work_dir.empty() || !same(r.work_dir)) continue;
      fs::path dir = fs::path(r.session_dir).is_absolute() ? fs::path(r.session_dir) : home / r.session_dir;
      // The index is outside input: a folder that resolves out of the home is not read.
      fs::path real = fs::canonical(dir, ec);
      if (ec || !inside(real, home_real)) continue;
      SessionState st = read_session_state(real);
      driver::OutsideSession s;
      s.session_id = id;
      if (st.custom && st.title && !helpers::trim_unicode(*st.title).empty()) {
        s.title = *st.title;
      } else {
        s.title_from_message = true;
        s.title = session::kimi_first_user_prompt(main_wire(real)).value_or(std::string());
      }
      s.updated_ms = st.updated_at ? *st.updated_at : driver::file_modified_ms(real).value_or(0);
      s.text_files = {main_wire(real)};
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  std::function<std::optional<fs::path>(std::string_view)> session_dir_;
};

}  // namespace

std::shared_ptr<const driver::SessionFiles> kimi_session_files(
    std::function<std::optional<std::filesystem::path>(std::string_view)> session_dir) {
  if (!session_dir) session_dir = [](std::string_view id) { return read_kimi_session_index(id); };
  return std::make_shared<const KimiSessionFiles>(std::move(session_dir));
}

std::shared_ptr<const driver::SessionFiles> KimiAgent::session_files() const {
  static const auto files = kimi_session_files();
  return files;
}

}  // namespace tw::kimi
