#include "drivers/hermes/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "base/text/text.h"
#include "dispatch/state.h"
#include "drivers/hermes/cli.h"
#include "drivers/hermes/detect.h"
#include "drivers/hermes/hermes.h"
#include "drivers/launch/cli_path.h"
#include "store/tasks.h"

namespace tw::hermes {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace hist = session::hist;

std::string str_of(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first `n` characters (not bytes) of UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t len = utf8_sequence_length(s, i);
    i += len ? len : 1;
    ++count;
  }
  return s.substr(0, i);
}

// Removes the export file however the export ends.
struct FileGuard {
  fs::path path;
  ~FileGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

std::string hermes_clean_session_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  if (out.empty() || out.size() > 64) throw AppError::invalid("非法会话 id");
  return out;
}

std::string hermes_export_session(std::string_view session_id, const fs::path& private_dir,
                                  std::shared_ptr<platform::OrphanGuard> guard) {
  std::string id = hermes_clean_session_id(session_id);
  fs::path exe;
  try {
    exe = cli_path::configured_cli_binary(hermes::kHermesCli);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("hermes 未安装: ") + e.what());
  }
  std::error_code ec;
  fs::create_directories(private_dir, ec);
  if (ec) throw AppError::io("读导出文件失败: " + ec.message());
  fs::permissions(private_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::string templ = (private_dir / ("hermes-export-" + id + "-XXXXXX")).string();
  int fd = ::mkstemp(templ.data());
  if (fd < 0) throw AppError::io("读导出文件失败: " + std::error_code(errno, std::system_category()).message());
  ::fchmod(fd, 0600);
  ::close(fd);
  FileGuard file{templ};

  platform::SpawnOptions o;
  o.program = exe.string();
  o.args = {"sessions", "export", "--format", "jsonl", "--session-id=" + id, templ};
  o.guard = std::move(guard);
  platform::RunOutput run;
  try {
    run = platform::run_to_completion(o, kHermesGatewayTimeout);
  } catch (const std::exception& e) {
    throw AppError::io(std::string("hermes sessions export 启动失败: ") + e.what());
  }
  std::optional<std::string> text = read_file(file.path, ec);
  if (!text) throw AppError::io("读导出文件失败: " + ec.message());
  if (run.timed_out || !run.status.success()) {
    std::string status = run.timed_out ? "timed out"
                         : run.status.code ? "exit status: " + std::to_string(*run.status.code)
                                           : "signal: " + std::to_string(run.status.signal.value_or(0));
    throw AppError::internal("hermes sessions export 失败(" + status + "): " + first_chars(lossy_utf8(run.err), 300));
  }
  return *text;
}

std::vector<session::HistoryEntry> hermes_history_from_export(std::string_view text) {
  std::vector<session::HistoryEntry> out;
  std::optional<std::string_view> first;
  for_each_line(text, [&](std::string_view line, size_t) {
    if (!first && !helpers::trim_ascii(line).empty()) first = helpers::trim_ascii(line);
  });
  if (!first) return out;
  // A number too large for a double is thrown as out_of_range even by the
  // non-throwing parse: every JSON error counts as a broken export.
  Json doc;
  try {
    doc = tw::json::parse_limited<Json>(*first);
  } catch (const Json::exception& e) {
    throw AppError::invalid(std::string("hermes 导出解析失败: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("messages") || !doc["messages"].is_array()) return out;
  const Json& messages = doc["messages"];

  std::map<std::string, std::pair<std::string, bool>> results;
  for (const auto& m : messages) {
    if (!m.is_object() || str_of(m, "role") != "tool") continue;
    std::string id = str_of(m, "tool_call_id");
    if (id.empty()) continue;
    auto disp = m.find("effect_disposition");
    bool error = disp != m.end() && disp->is_string() && *disp != "success" && *disp != "ok";
    results[id] = {str_of(m, "content"), error};
  }

  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    std::string role = str_of(m, "role"), content = str_of(m, "content");
    if (role == "user") {
      if (!content.empty()) out.push_back(hist::User{content, {}, std::nullopt, std::nullopt});
      continue;
    }
    if (role != "assistant") continue;
    std::string reasoning = str_of(m, "reasoning");
    if (!reasoning.empty() && reasoning.find("[REDACTED]") == std::string::npos) {
      out.push_back(hist::Thinking{reasoning, std::nullopt, std::nullopt, std::nullopt});
    }
    if (!content.empty()) out.push_back(hist::Assistant{content, std::nullopt});
    std::vector<Json> calls;
    if (auto tc = m.find("tool_calls"); tc != m.end() && tc->is_array()) calls.assign(tc->begin(), tc->end());
    if (calls.empty() && !str_of(m, "tool_name").empty()) calls.push_back(m);
    for (const auto& c : calls) {
      if (!c.is_object()) continue;
      auto text_member = [&](const char* a, const char* b, std::string fallback) {
        if (auto it = c.find(a); it != c.end() && it->is_string()) return it->get<std::string>();
        if (auto it = c.find(b); it != c.end() && it->is_string()) return it->get<std::string>();
        return fallback;
      };
      hist::ToolCall call;
      call.tool_use_id = text_member("id", "tool_call_id", "");
      call.name = text_member("name", "tool_name", "tool");
      if (auto it = c.find("arguments"); it != c.end()) {
        call.input = session::RawJson::from(*it);
      } else if (auto it2 = c.find("args"); it2 != c.end()) {
        call.input = session::RawJson::from(*it2);
      }
      if (auto r = results.find(call.tool_use_id); r != results.end()) {
        if (!r->second.first.empty()) call.result = r->second.first;
        call.is_error = r->second.second;
        results.erase(r);
      }
      out.push_back(std::move(call));
    }
  }
  return out;
}

std::vector<session::HistoryEntry> load_hermes_history(std::string_view session_id, int64_t task_id,
                                                       const fs::path& private_dir,
                                                       std::shared_ptr<platform::OrphanGuard> guard) {
  std::string text;
  try {
    text = hermes_export_session(session_id, private_dir, std::move(guard));
  } catch (const std::exception& e) {
    log_line("[hermes " + std::to_string(task_id) + "]", std::string("历史导出失败(返回空): ") + e.what());
    return {};
  }
  return hermes_history_from_export(text);
}

std::function<std::vector<session::HistoryEntry>()> HermesAgent::history_reader(dispatch::App& app,
                                                                                 state::AppState& st,
                                                                                 const store::Task& task) {
  if (!task.hermes_session_id) return {};
  return [session = *task.hermes_session_id, task_id = task.id, dir = st.data_dir / "hermes-export",
          guard = app.try_state<platform::OrphanGuard>()] { return load_hermes_history(session, task_id, dir, guard); };
}

}  // namespace tw::hermes
