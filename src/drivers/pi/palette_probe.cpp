// The Pi palette probe and the reading of get_commands replies.
#include "drivers/pi/palette_probe.h"

#include <cstdio>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/launch/cli_path.h"
#include "drivers/pi/cli.h"
#include "drivers/pi/packages.h"
#include "drivers/pi/pi.h"
#include "platform/proc_tree.h"

namespace tw::pi {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using palette::PaletteEntry;
using palette::PaletteSource;

std::vector<PaletteEntry> pi_builtin_palette_entries() {
  PaletteEntry e;
  e.id = "builtin:compact";
  e.name = "compact";
  e.description = "Summarize and compact the current conversation to free up context";
  e.source = PaletteSource::kBuiltin;
  e.origin_path = "(Pi RPC)";
  e.kind = palette::PaletteKind::kCommand;
  return {e};
}

std::optional<PiReplyOutcome> check_pi_get_commands_reply(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  auto text_is = [&](const char* key, std::string_view want) {
    auto it = line.find(key);
    return it != line.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!text_is("type", "response") || !text_is("id", kPaletteProbeId) || !text_is("command", "get_commands")) {
    return std::nullopt;
  }
  auto ok = line.find("success");
  if (ok != line.end() && ok->is_boolean() && ok->get<bool>()) {
    auto data = line.find("data");
    return PiReplyOutcome(data == line.end() ? Json(nullptr) : *data);
  }
  auto err = line.find("error");
  return PiReplyOutcome(PiReplyError{err != line.end() && err->is_string() ? err->get<std::string>() : "Pi get_commands failed"});
}

std::vector<PaletteEntry> parse_pi_get_commands(const Json& data) {
  if (!data.is_object() || !data.contains("commands")) throw AppError::invalid("Pi get_commands 响应缺少 commands");
  const Json& commands = data["commands"];
  auto invalid = [](const std::string& why) { return AppError::invalid("Pi get_commands 响应无效: " + why); };
  if (!commands.is_array()) throw invalid("invalid type: expected a sequence");
  struct Command {
    std::string name, description, source, path, info_source, scope, origin;
  };
  std::vector<Command> read;
  for (size_t i = 0; i < commands.size(); ++i) {
    const Json& c = commands[i];
    auto text = [&](const Json& obj, const char* key, bool required, const std::string& where) -> std::string {
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) {
        if (required) throw invalid("missing field `" + std::string(key) + "` at " + where);
        return "";
      }
      if (!it->is_string()) throw invalid("invalid type for `" + std::string(key) + "` at " + where + ", expected a string");
      return it->get<std::string>();
    };
    const std::string where = "commands[" + std::to_string(i) + "]";
    if (!c.is_object()) throw invalid("invalid type at " + where + ", expected struct RpcCommand");
    Command cmd;
    cmd.name = text(c, "name", true, where);
    cmd.description = text(c, "description", false, where);
    cmd.source = text(c, "source", true, where);
    auto info = c.find("sourceInfo");
    if (info == c.end()) throw invalid("missing field `sourceInfo` at " + where);
    if (!info->is_object()) throw invalid("invalid type for `sourceInfo` at " + where + ", expected struct SourceInfo");
    cmd.path = text(*info, "path", true, where + ".sourceInfo");
    cmd.info_source = text(*info, "source", true, where + ".sourceInfo");
    cmd.scope = text(*info, "scope", true, where + ".sourceInfo");
    cmd.origin = text(*info, "origin", true, where + ".sourceInfo");
    read.push_back(std::move(cmd));
  }
  auto out = pi_builtin_palette_entries();
  std::set<std::string> names{"compact"};
  for (const auto& c : read) {
    if (c.name.empty() || !names.insert(c.name).second) continue;
    const bool package = c.origin == "package";
    PaletteEntry e;
    e.id = "pi:" + c.source + ":" + c.path + ":" + c.name;
    e.name = c.name;
    e.description = c.description;
    e.origin_path = c.path;
    if (package) e.plugin = c.info_source;
    if (c.source == "skill") {
      e.source = PaletteSource::kSkill;
      e.skill_scope = package ? palette::SkillScope::kPlugin
                              : c.scope == "project" ? palette::SkillScope::kWorkspace : palette::SkillScope::kUser;
    } else if (package) {
      e.source = PaletteSource::kPlugin;
    } else if (c.scope == "temporary") {
      e.source = PaletteSource::kBuiltin;
    } else if (c.scope == "project") {
      e.source = PaletteSource::kProject;
    } else {
      e.source = PaletteSource::kUser;
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Reads stdout until the reply; its data, or AppError with the failure text.
asio::awaitable<Json> read_reply(asio::posix::stream_descriptor& out) {
  PiLineDecoder decoder;
  std::vector<char> chunk(32768);
  auto check = [](const std::vector<PiLine>& lines) -> std::optional<Json> {
    for (const auto& line : lines) {
      const Json* value = std::get_if<Json>(&line);
      if (!value) continue;  // not JSON: a banner or noise
      auto outcome = check_pi_get_commands_reply(*value);
      if (!outcome) continue;
      if (auto* err = std::get_if<PiReplyError>(&*outcome)) throw AppError::invalid(err->text);
      return std::get<Json>(*outcome);
    }
    return std::nullopt;
  };
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await out.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0)) break;
    if (ec) throw AppError::io("读取 Pi 命令探针失败: " + ec.message());
    if (auto data = check(decoder.push(std::string_view(chunk.data(), n)))) co_return *data;
  }
  // The reply may be the last output without a line feed.
  if (auto data = check(decoder.push("\n"))) co_return *data;
  throw AppError::invalid("Pi 命令探针在返回 get_commands 前退出");
}

}  // namespace

asio::awaitable<std::vector<PaletteEntry>> probe_pi_commands(fs::path workdir, fs::path program,
                                                             std::shared_ptr<platform::OrphanGuard> guard,
                                                             std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  platform::SpawnOptions o;
  o.program = program.string();
  // No "--approve": the pinned pi (0.73.1) refuses it and exits before answering.
  o.args = {"--mode", "rpc", "--no-session"};
  o.cwd = workdir;
  o.env.set("PI_SKIP_VERSION_CHECK", "1");
  o.env.set("PI_OFFLINE", "1");
  o.in = platform::Stdio::kPipe;
  o.out = platform::Stdio::kPipe;
  o.err = platform::Stdio::kNull;
  o.guard = guard;
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::spawn(o, ex));
  } catch (const std::exception& e) {
    throw AppError::io("启动 Pi 命令探针失败 (" + program.string() + "): " + e.what());
  }
  std::optional<Json> data;
  std::exception_ptr failure;
  try {
    if (!child->stdin_pipe) throw AppError::internal("Pi 命令探针 stdin 不可用");
    if (!child->stdout_pipe) throw AppError::internal("Pi 命令探针 stdout 不可用");
    auto in = std::move(*child->stdin_pipe);
    auto out = std::move(*child->stdout_pipe);
    child->stdin_pipe.reset();
    child->stdout_pipe.reset();
    const std::string request = pi_rpc_line(Json{{"id", kPaletteProbeId}, {"type", "get_commands"}});
    // The exchange never throws: "||" waits for the first *successful* branch, so an error
    // has to arrive as a value to end the wait before the time-out.
    struct Exchanged {
      Json data;
      std::exception_ptr error;
    };
    auto exchange = [&]() -> asio::awaitable<Exchanged> {
      Exchanged r;
      try {
        boost::system::error_code ec;
        co_await asio::async_write(in, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw AppError::io("写入 Pi 命令探针失败: " + ec.message());
        in.close(ec);
        r.data = co_await read_reply(out);
      } catch (...) {
        r.error = std::current_exception();
      }
      co_return r;
    };
    asio::steady_timer timer(ex);
    timer.expires_after(timeout);
    auto result = co_await (exchange() || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000.0);
      throw AppError::invalid("Pi 命令探针 " + std::string(seconds) + " 秒内未返回");
    }
    auto& exchanged = std::get<0>(result);
    if (exchanged.error) std::rethrow_exception(exchanged.error);
    data = std::move(exchanged.data);
  } catch (...) {
    failure = std::current_exception();
  }
  // Never left behind: the reply, the time-out and every error end the whole group.
  co_await platform::kill_process_tree_async(*child);
  if (failure) std::rethrow_exception(failure);
  co_return parse_pi_get_commands(*data);
}

namespace {

// Named coroutines rather than capturing coroutine lambdas: g++ 12 mishandles the latter.
asio::awaitable<std::optional<Json>> task_get_commands(std::weak_ptr<PiDriver> weak, int64_t task_id) {
  auto driver = weak.lock();
  if (!driver || !driver->has_process(task_id)) co_return std::nullopt;
  Json request = Json::object();
  request["type"] = "get_commands";
  Json data = co_await driver->pi_rpc_request(task_id, std::move(request), false);
  co_return data;
}

asio::awaitable<std::vector<PaletteEntry>> probe_or_builtins(fs::path workdir, std::shared_ptr<platform::OrphanGuard> guard,
                                                             std::chrono::milliseconds timeout) {
  // Without Pi there is no Pi palette: its "CLI not found" error is the answer, so the
  // page says Pi is missing instead of offering commands nothing can run.
  auto program = cli_path::configured_cli_binary(pi::kPiCli);
  std::vector<PaletteEntry> entries;
  std::string failure;
  try {
    entries = co_await probe_pi_commands(workdir, program, guard, timeout);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log_line("[pi palette]", "running get_commands failed, falling back: " + failure);
    co_return pi_builtin_palette_entries();
  }
  co_return entries;
}

}  // namespace

void install_pi_palette_sources(dispatch::App& app) {
  auto state = app.try_state<palette::PaletteState>();
  if (!state) return;
  palette::ProcessPaletteSources s;
  s.log_tag = "[pi palette]";
  s.no_workdir_text = "无法确定 Pi 命令探针工作目录";
  s.builtins = [] { return pi_builtin_palette_entries(); };
  s.parse_answer = [](const Json& data) {
    try {
      return parse_pi_get_commands(data);
    } catch (const std::exception& e) {
      log_line("[pi palette]", std::string("running get_commands failed, falling back: ") + e.what());
      return pi_builtin_palette_entries();
    }
  };
  std::weak_ptr<PiDriver> weak = app.try_state<PiDriver>();
  s.ask_process = [weak](int64_t task_id) { return task_get_commands(weak, task_id); };
  auto guard = app.try_state<platform::OrphanGuard>();
  const auto timeout = pi_env_millis("TW_PI_PALETTE_PROBE_TIMEOUT_MS", kPaletteProbeTimeout);
  s.probe = [guard, timeout](fs::path workdir) { return probe_or_builtins(std::move(workdir), guard, timeout); };
  if (weak.lock()) {
    s.config_generation = [weak]() -> uint64_t {
      auto d = weak.lock();
      return d ? d->generation() : 0;
    };
  }
  state->sources.families[store::CliKind::kPi] = std::make_shared<palette::ProcessPalette>(std::move(s));
}

}  // namespace tw::pi
