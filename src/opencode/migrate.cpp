#include "opencode/opencode.h"

namespace tw::opencode {

namespace {

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + args[i] + "\"";
  }
  return out + "]";
}

}  // namespace

bool opencode_migration_not_needed(std::string_view old_dir, std::string_view new_dir,
                                   const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return true;
  return opencode_dir_key(old_dir) == opencode_dir_key(new_dir);
}

std::vector<std::string> opencode_export_args(std::string_view session_id) {
  return {"export", std::string(session_id), "--pure"};
}

std::vector<std::string> opencode_import_args(std::string_view file) { return {"import", std::string(file), "--pure"}; }

CliRun run_opencode_cli(const std::string& exe, const std::vector<std::string>& args, const fs::path& db,
                        const std::string& cwd, std::chrono::seconds limit,
                        const std::function<platform::Environment()>& base_env) {
  platform::SpawnOptions opts;
  opts.program = exe;
  opts.args = args;
  opts.env = base_env ? base_env() : platform::Environment::current();
  opts.env.set("OPENCODE_DB", db.string());
  opts.cwd = cwd;
  opts.in = platform::Stdio::kNull;
  opts.out = platform::Stdio::kPipe;
  opts.err = platform::Stdio::kPipe;
  // Its own process group: the time-out ends everything the CLI started, not only it.
  opts.new_process_group = true;
  platform::RunOutput run;
  try {
    run = platform::run_to_completion(opts, limit);
  } catch (const AppError& e) {
    std::string why = e.text();
    std::string prefix = "spawn " + exe + ": ";
    if (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
    throw AppError::io("spawn " + exe + " " + quoted_list(args) + ": " + why);
  }
  if (run.timed_out) {
    throw AppError::internal("opencode " + quoted_list(args) + " 超时(" + std::to_string(limit.count()) + "s)");
  }
  CliRun out;
  out.exit_code = run.status.code ? *run.status.code : -1;
  out.out = std::move(run.out);
  out.err = std::move(run.err);
  return out;
}

}  // namespace tw::opencode
