#include "drivers/hermes/components.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/hermes/cli.h"
#include "drivers/launch/cli_path.h"

namespace tw::hermes {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

platform::SpawnOptions hermes_command(std::vector<std::string> args) {
  fs::path exe;
  try {
    exe = cli_path::configured_cli_binary(hermes::kHermesCli);
  } catch (const std::exception& e) {
    fail(std::string("未找到已安装的 hermes: ") + e.what());
  }
  platform::SpawnOptions o;
  o.program = exe.string();
  o.args = std::move(args);
  return o;
}

void finish(const std::string& event_id, const std::optional<std::string>& error, const InstallContext& ctx) {
  if (error) {
    ctx.emit(event_id, Json{{"phase", "failed"}, {"error", *error}});
    fail(*error);
  }
  ctx.emit(event_id, Json{{"phase", "done"}});
}

}  // namespace

std::chrono::milliseconds hermes_install_timeout() {
  if (const char* v = std::getenv("TARNWHEEL_HERMES_INSTALL_TIMEOUT_MS")) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kHermesInstallTimeout;
}

std::optional<std::string> run_streamed_install(const std::string& event_id, platform::SpawnOptions options,
                                                const InstallContext& ctx) {
  options.in = platform::Stdio::kNull;
  options.out = platform::Stdio::kPipe;
  options.err = platform::Stdio::kPipe;
  options.new_process_group = true;
  options.guard = ctx.guard;
  boost::asio::io_context io;
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::spawn(options, io.get_executor()));
  } catch (const std::exception& e) {
    return std::string("启动失败: ") + e.what();
  }
  const int out_fd = child->stdout_pipe->native_handle();
  const int err_fd = child->stderr_pipe->native_handle();
  const auto deadline = std::chrono::steady_clock::now() + ctx.timeout;
  std::string pending, err_text;
  auto emit_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines that are not UTF-8 are shown repaired: stopping to read would leave the child
    // blocked on a full pipe and the install would never end.
    ctx.emit(event_id, Json{{"phase", "running"}, {"line", lossy_utf8(line)}});
  };
  bool out_open = true, err_open = true, timed_out = false;
  char buf[8192];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, int(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) {
      std::error_code ec(errno, std::system_category());
      child->kill_tree();
      return "等待子进程失败: " + ec.message();
    }
    if (n <= 0) continue;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(out_fd, buf, sizeof buf);
      if (r <= 0) {
        out_open = false;
      } else {
        pending.append(buf, size_t(r));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          emit_line(std::string_view(pending).substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(err_fd, buf, sizeof buf);
      if (r <= 0) {
        err_open = false;
      } else if (err_text.size() < (size_t{1} << 20)) {
        err_text.append(buf, size_t(r));
      }
    }
  }
  if (timed_out) {
    child->kill_tree();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ctx.timeout).count();
    return "安装在 " + std::to_string(seconds) + " 秒内未结束,已终止";
  }
  if (!pending.empty()) emit_line(pending);
  platform::ExitStatus st = child->wait();
  if (st.success()) return std::nullopt;
  std::string err = is_valid_utf8(err_text) ? err_text : std::string();
  if (!helpers::trim_ascii(err).empty()) return err;
  return st.code ? "退出码 Some(" + std::to_string(*st.code) + ")" : std::string("退出码 None");
}

void install_hermes_component(const std::string& component, const InstallContext& ctx) {
  if (component == "ripgrep" || component == "ffmpeg" || component == "node") {
    // Hermes's own installer for these is a Windows script; on Linux they come from the
    // system's packages.
    fail("Linux 请用系统包管理器安装 " + component + "(例如 apt install " +
         (component == "ripgrep" ? std::string("ripgrep") : component == "node" ? std::string("nodejs") : component) +
         ")");
  }
  std::optional<std::string> error;
  if (component == "browser") {
    // Playwright's own installer, from the npm registry, shown line by line.
    platform::SpawnOptions o;
    o.program = "npx";
    o.args = {"--yes", "playwright", "install", "chromium"};
    error = run_streamed_install(component, o, ctx);
  } else if (component == "computer_use" || component == "lsp") {
    platform::SpawnOptions o = hermes_command(component == "lsp" ? std::vector<std::string>{"lsp", "install-all"}
                                                                  : std::vector<std::string>{"computer-use"});
    error = run_streamed_install(component, o, ctx);
  } else {
    error = "未知组件: " + component;
  }
  finish(component, error, ctx);
}

void install_hermes_lsp_server(const std::string& server, const InstallContext& ctx) {
  HermesRun list = hermes_cli_output({"lsp", "list"}, kHermesQueryTimeout, ctx.guard);
  if (!list.ok) fail(list.text);
  std::optional<HermesLspServer> row;
  for_each_line(list.text, [&](std::string_view line, size_t) {
    if (row) return;
    if (auto s = parse_lsp_list_line(line); s && s->name == server) row = std::move(*s);
  });
  if (!row) fail("未知 LSP: " + server);
  if (row->status == "installed") fail("LSP " + server + " 已安装,无需重复安装");
  if (row->status != "missing") fail("LSP " + server + " 状态为 " + row->status + ",无自动安装配方,请手动安装");
  platform::SpawnOptions o = hermes_command({"lsp", "install", server});
  finish("lsp", run_streamed_install("lsp", o, ctx), ctx);
}

HermesRun run_hermes_gateway(const std::string& action, std::shared_ptr<platform::OrphanGuard> guard) {
  if (action != "start" && action != "stop" && action != "restart" && action != "status" && action != "install") {
    fail("非法网关操作: " + action);
  }
  return hermes_cli_output({"gateway", action}, kHermesGatewayTimeout, std::move(guard));
}

}  // namespace tw::hermes
