// The account usage report: every family's scan over its own sessions folder.
#include "base/core/core.h"
#include "drivers/launch/cli_path.h"
#include "features/usage/usage.h"

namespace tw::usage {

namespace {

// The family's agent home joined with `sessions`, or the fixed folder under the home
// when the lookup fails.
fs::path sessions_dir(const std::function<fs::path()>& home_of, const fs::path& fallback) {
  try {
    return home_of() / "sessions";
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

ThreadModels codex_pinned_models(const std::vector<PinnedTask>& tasks) {
  ThreadModels out;
  for (const auto& t : tasks) {
    if (t.codex_relay_pinned_model.empty() || !t.codex_thread_id) continue;
    out.insert_or_assign(*t.codex_thread_id, t.codex_relay_pinned_model);
  }
  return out;
}

UsageReport scan_account_usage(bool include_pi, const AccountScanInputs& in) {
  if (!in.home) throw AppError::internal("no home dir");
  const fs::path& home = *in.home;
  UsageReport report;
  auto since_epoch = in.now().time_since_epoch();
  report.generated_at_ms = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());

  report.clis.push_back({"claude", scan_claude_usage(home / ".claude" / "projects")});

  std::vector<fs::path> codex_roots = {
      sessions_dir([] { return cli_path::codex_home_dir(); }, home / ".codex" / "sessions"),
      in.data_dir / "codex-relay-home" / "sessions"};
  ThreadModels pinned;
  if (in.list_tasks) {
    try {
      pinned = codex_pinned_models(in.list_tasks());
    } catch (const std::exception& e) {
      log_line("usage", std::string("task list unavailable, Codex usage goes by rollout models: ") + e.what());
    }
  }
  report.clis.push_back({"codex", scan_codex_usage(codex_roots, pinned)});

  report.clis.push_back(
      {"kimi", scan_kimi_usage(sessions_dir([] { return cli_path::kimi_code_home(); }, home / ".kimi-code" / "sessions"))});

  if (include_pi) {
    report.clis.push_back({"pi", scan_pi_usage(sessions_dir([] { return cli_path::cli_config_home("pi"); },
                                                            home / ".pi" / "agent" / "sessions"))});
  }
  return report;
}

}  // namespace tw::usage
