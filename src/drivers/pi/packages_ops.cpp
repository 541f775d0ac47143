// Installing, updating and removing Pi packages with the `pi` CLI itself, the workspace
// and proxy lookups those runs need.
#include <mutex>

#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/launch/cli_path.h"
#include "drivers/pi/cli.h"
#include "drivers/pi/packages.h"
#include "platform/process.h"
#include "store/workspaces.h"

namespace tw::pi {

namespace fs = std::filesystem;

namespace {

std::string trimmed_lossy(std::string_view raw) { return std::string(helpers::trim_ascii(lossy_utf8(raw))); }

// Two npm runs on one folder corrupt it: one package operation at a time.
std::mutex g_operation_mu;

}  // namespace

std::optional<std::string> pi_workspace_root(store::StoreHandle& store, std::optional<int64_t> id) {
  if (!id) return std::nullopt;
  std::vector<store::Workspace> all;
  {
    auto c = store.lock();
    all = store::list_workspaces(*c);
  }
  for (const auto& w : all) {
    if (w.id == *id) return w.path;
  }
  throw AppError::not_found("workspace " + std::to_string(*id));
}

std::map<std::string, std::string> pi_proxy_env_vars(const PiPackageProxy& proxy) {
  platform::Environment env;
  agent_io::apply_proxy_env(env, agent_io::ProxyEnv{proxy.url, proxy.extra_no_proxy});
  return env.vars();
}

std::vector<std::string> pi_package_argv(std::string_view operation, const std::optional<std::string>& source,
                                         PiPackageScope scope, bool workspace_ok) {
  if (operation != "install" && operation != "update" && operation != "remove") {
    throw AppError::invalid("不支持的 Pi Package 操作: " + lossy_utf8(operation));
  }
  std::vector<std::string> argv{std::string(operation)};
  if (source) {
    argv.push_back(validate_pi_package_source(*source));
  } else if (operation == "update") {
    argv.push_back("--extensions");
  } else {
    // install and remove need a source; the commands never call without one.
    throw AppError::invalid("Pi Package source 为空、过长或包含控制字符");
  }
  if (scope == PiPackageScope::kProject) {
    if (!workspace_ok) throw AppError::invalid("项目级 Pi Package 需要已加入 TarnWhel 的活动工作区");
    // The pinned pi (0.73.1) refuses "--approve" everywhere and "-l" for update; an
    // update run in the workspace folder updates that project's packages.
    if (operation != "update") argv.push_back("-l");
  }
  return argv;
}

std::string pi_package_failure_text(std::string_view operation, std::string_view err, std::string_view out,
                                    std::optional<int> code) {
  std::string e = trimmed_lossy(err);
  if (!e.empty()) return e;
  std::string o = trimmed_lossy(out);
  if (!o.empty()) return o;
  return "pi " + std::string(operation) + " 退出码 " + (code ? std::to_string(*code) : std::string("-1"));
}

void run_pi_package_command(const PiPackageRun& run) {
  // Arguments first: a refused source never starts a process, nor waits for the lock.
  auto argv = pi_package_argv(run.operation, run.source, run.scope, run.workspace_ok);
  if (run.scope == PiPackageScope::kProject && !run.root) throw AppError::invalid("项目级 Pi Package 需要活动工作区");
  std::unique_lock lock(g_operation_mu, std::try_to_lock);
  if (!lock.owns_lock()) throw AppError::invalid("已有 Pi Package 操作在运行，请等它结束后再试");

  platform::SpawnOptions options;
  options.program = run.program.empty() ? cli_path::configured_cli_binary(pi::kPiCli).string()
                                        : run.program.string();
  options.args = std::move(argv);
  if (run.scope == PiPackageScope::kProject) options.cwd = *run.root;
  if (run.proxy) {
    for (auto& [k, v] : pi_proxy_env_vars(*run.proxy)) options.env.set(k, v);
  }
  options.in = platform::Stdio::kNull;
  platform::RunOutput out;
  try {
    out = platform::run_to_completion(options, run.timeout);
  } catch (const std::exception& e) {
    throw AppError::io("启动 pi " + run.operation + " 失败: " + e.what());
  }
  if (out.timed_out) {
    // The whole group was killed by the run; nothing of it is left.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(run.timeout).count();
    throw AppError::invalid("pi " + run.operation + " 超过 " + std::to_string(seconds) + " 秒未结束，已终止");
  }
  if (out.status.success()) return;
  std::optional<int> code = out.status.code;
  if (!code && out.status.signal) code = 128 + *out.status.signal;
  throw AppError::invalid(pi_package_failure_text(run.operation, out.err, out.out, code));
}

}  // namespace tw::pi
