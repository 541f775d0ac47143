// dep_install's script and package installers and dep_update: which installer a
// dependency takes on this system, the official install command it runs (with the
// dependency's proxy), the check after a failed command, the families' own steps after an
// install, and the per-id lock that keeps two operations on one dependency apart.
#include "base/core/core.h"
#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"
#include "platform/folders.h"

namespace tw::deps {

namespace {

void step(EventSink& events, std::string_view id, const char* phase, std::optional<std::string> line = std::nullopt) {
  emit_dep_install(events, id, install_progress(phase, std::move(line)));
}

// `tail`: the last lines the install command wrote, shown under the reason.
void fail(EventSink& events, std::string_view id, std::string text, std::string tail = {}) {
  DepInstallProgress p = install_progress("failed");
  if (!tail.empty()) p.line = std::move(tail);
  p.error = std::move(text);
  emit_dep_install(events, id, p);
}

std::string error_text(const std::exception& e) {
  if (auto* a = dynamic_cast<const AppError*>(&e)) return a->text();
  return e.what();
}

// Under pipefail a download that fails fails the pipe: without it the shell reads an
// empty script, exits 0, and curl's error is lost. The script's address reaches bash as an
// argument ("$1"), never as text of the command line, so nothing in deployment.json can
// become shell syntax.
InstallCommand bash_command(std::string_view pipe_into, std::string url) {
  return {"bash", {"-c", "set -o pipefail; curl -fsSL --url \"$1\" | " + std::string(pipe_into), "bash", std::move(url)}};
}
// PowerShell takes no such argument after -Command: the address is text there, which the
// strict form checked below keeps free of anything but a URL.
InstallCommand pwsh_command(std::string script) { return {"pwsh", {"-NoProfile", "-Command", std::move(script)}}; }

// Where the official scripts of the tools looked up on PATH put them, for a PATH that does
// not hold that folder yet.
std::vector<fs::path> script_bin_dirs(std::string_view id) {
  std::vector<fs::path> dirs;
  const auto home = platform::home_dir();
  if (!home) return dirs;
  if (id == "uv") dirs.push_back(*home / ".local" / "bin");
  if (id == "bun") dirs.push_back(*home / ".bun" / "bin");
  if (id == "pnpm") {
    if (auto pnpm_home = platform::env_var("PNPM_HOME"); pnpm_home && !pnpm_home->empty()) dirs.push_back(*pnpm_home);
    dirs.push_back(*home / ".local" / "share" / "pnpm");
  }
  return dirs;
}

// A family's CLI where its lookup finds it; any other tool on PATH.
std::optional<fs::path> locate(std::string_view id) {
  if (auto cli = cli_path::cli_family(id)) {
    try {
      return cli_path::resolve_cli_binary(*cli, std::nullopt);
    } catch (const std::exception&) {
      return std::nullopt;  // not installed (yet)
    }
  }
  return cli_path::find_on_path(id);
}

// After an install command: the tool where the command put it. A folder of the tool's own
// script is put on this process's PATH, so detection finds it without a restart.
std::optional<fs::path> locate_installed(std::string_view id) {
  if (auto found = locate(id)) return found;
  for (const auto& dir : script_bin_dirs(id)) {
    fs::path exe = dir / std::string(id);
    if (!cli_path::find_on_path(exe.string())) continue;
    cli_path::ensure_process_path_entry(dir);
    return exe;
  }
  return std::nullopt;
}

struct Presence {
  std::optional<fs::path> path;
  std::optional<std::string> version;
  bool operator==(const Presence&) const = default;
};

Presence presence(std::string_view id) {
  Presence p;
  p.path = locate_installed(id);
  if (p.path) {
    if (auto out = run_version_probe(*p.path)) p.version = extract_version(*out);
  }
  return p;
}

void after_install(const std::optional<cli_path::CliDependency>& cli, EventSink& events,
                   std::string_view id) {
  if (cli && cli->after_install) cli->after_install(install_steps(events, id));
}

}  // namespace

cli_path::InstallSteps install_steps(EventSink& events, std::string_view id) {
  return {[&events, id](std::string line) { step(events, id, "running", std::move(line)); },
          [&events, id](std::string program, std::vector<std::string> args) {
            platform::SpawnOptions o;
            o.program = std::move(program);
            o.args = std::move(args);
            run_logged_child(events, id, std::move(o));
          }};
}

ScriptPlan script_install_plan(std::string_view id, std::string_view os) {
  if (id == "git") {
    if (os == "windows") return ScriptPlan::kPortableGit;
    if (os == "macos") return ScriptPlan::kXcodeSelect;
    return ScriptPlan::kUnsupported;
  }
  if (auto cli = cli_dependency(id)) {
    if (cli->npm_package) return ScriptPlan::kScript;
    if (!cli->script || (os == "windows" && !cli->script->powershell))
      return ScriptPlan::kUnsupported;
    return ScriptPlan::kScript;
  }
  for (std::string_view s : {"uv", "bun", "pnpm"}) {
    if (s == id) return ScriptPlan::kScript;
  }
  return ScriptPlan::kUnsupported;
}

bool is_plain_script_host(std::string_view h) {
  std::string_view rest = h;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  else if (rest.starts_with("http://")) rest.remove_prefix(7);
  else return false;
  const auto is_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  // A host name or IPv4 address: letters, digits, dots and inner hyphens.
  while (i < rest.size() && (is_alnum(rest[i]) || rest[i] == '.' || rest[i] == '-')) ++i;
  if (i == 0 || !is_alnum(rest.front()) || !is_alnum(rest[i - 1])) return false;
  if (i < rest.size() && rest[i] == ':') {
    const std::size_t start = ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == start || i - start > 5) return false;
  }
  if (i == rest.size()) return true;
  if (rest[i] != '/') return false;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (!is_alnum(c) && c != '/' && c != '.' && c != '-' && c != '_' && c != '~') return false;
  }
  return true;
}

std::optional<InstallCommand> install_command(std::string_view id, std::string_view os, const Deployment& d) {
  const bool win = os == "windows";
  auto host = [&](std::string_view key) {
    auto it = d.script_hosts.find(std::string(key));
    return it == d.script_hosts.end() ? std::string() : it->second;
  };
  auto npm = [&](std::string_view key) -> std::optional<InstallCommand> {
    auto it = d.npm_packages.find(std::string(key));
    if (it == d.npm_packages.end()) return std::nullopt;
    if (win) return InstallCommand{"cmd", {"/C", "npm", "install", "-g", "--ignore-scripts", it->second}};
    return InstallCommand{"npm", {"install", "-g", "--ignore-scripts", it->second}};
  };
  const std::optional<cli_path::CliDependency> cli = cli_dependency(id);
  if (cli && cli->npm_package) return npm(id);
  if (script_install_plan(id, os) != ScriptPlan::kScript) return std::nullopt;
  const std::string h = host(id);
  if (!is_plain_script_host(h)) {
    throw AppError::invalid("deployment.json installScripts." + std::string(id) + " is not an http(s) address");
  }
  if (id == "uv") return win ? pwsh_command("irm " + h + "/uv/install.ps1 | iex") : bash_command("sh", h + "/uv/install.sh");
  if (id == "bun") return win ? pwsh_command("irm " + h + "/install.ps1 | iex") : bash_command("bash", h + "/install");
  if (id == "pnpm") return win ? pwsh_command("iwr " + h + "/install.ps1 -useb | iex") : bash_command("sh -", h + "/install.sh");
  if (cli && cli->script) {
    if (!win) return bash_command(cli->script->pipe_into, h + cli->script->path);
    std::string script = *cli->script->powershell;
    for (auto at = script.find("{host}"); at != std::string::npos;
         at = script.find("{host}", at + h.size())) {
      script.replace(at, 6, h);
    }
    return pwsh_command(std::move(script));
  }
  return std::nullopt;
}

InstallSource effective_install_source(std::string_view os, const InstallSource& source) {
  if (os == "windows" && source.mode == InstallSourceMode::kOfficial) return {InstallSourceMode::kGithubDirect, std::nullopt};
  return source;
}

InstallerKind installer_kind(std::string_view id, const InstallSource& source) {
  if (source.mode == InstallSourceMode::kOfficial) return InstallerKind::kScript;
  if (auto cli = cli_dependency(id); cli && cli->release) return InstallerKind::kRelease;
  return InstallerKind::kScript;
}

void install_with_script(EventSink& events, std::string_view id, const std::optional<ProxyEnv>& proxy,
                         const fs::path& deps_folder, const std::optional<std::string>& mirror_prefix,
                         const Deployment& d) {
  std::optional<std::string> note;
  std::string tail;
  try {
    switch (script_install_plan(id, os_name())) {
      case ScriptPlan::kUnsupported:
        throw AppError::io("依赖 " + std::string(id) + " 在当前平台不支持一键安装");
      case ScriptPlan::kXcodeSelect: {
        step(events, id, "running", "正在触发系统安装对话框（xcode-select --install）…完成后请点「重新检测」");
        platform::SpawnOptions o;
        o.program = "xcode-select";
        o.args = {"--install"};
        try {
          platform::run_to_completion(std::move(o), std::chrono::minutes(5));
        } catch (const AppError& e) {
          throw AppError::io("无法触发 xcode-select: " + e.text());
        }
        break;
      }
      case ScriptPlan::kPortableGit:
        install_portable_git(events, id, proxy, deps_folder, mirror_prefix, d,
                             fs::temp_directory_path() / "tarnwheel-PortableGit.7z.exe");
        break;
      case ScriptPlan::kScript: {
        std::optional<cli_path::CliDependency> cli = cli_dependency(id);
        step(events, id, "running",
             cli && !cli->install_note.empty() ? cli->install_note : "正在运行官方安装脚本…");
        std::optional<InstallCommand> cmd = install_command(id, os_name(), d);
        if (!cmd) throw AppError::io("无安装脚本: " + std::string(id));
        platform::SpawnOptions o;
        o.program = cmd->program;
        if (!cli_path::find_on_path(o.program) && o.program == "pwsh") o.program = "powershell";
        o.args = cmd->args;
        agent_io::apply_dependency_proxy_env(o.env, proxy);
        // A copy found after a failed command counts only when this command put it there:
        // one that was already installed, unchanged, says nothing about the command.
        Presence before = presence(id);
        ChildOutcome run = run_child_outcome(events, id, std::move(o));
        Presence after = presence(id);
        tail = std::move(run.tail);
        if (run.error) {
          if (!after.path || (before.path && after == before)) throw AppError::io(*run.error);
          note = "已检出 " + std::string(id) + "，安装成功";
        } else if (!after.path) {
          // A script that exits 0 may still have installed nothing (it printed its own
          // error and ended); the tool itself is the proof.
          throw AppError::io("安装脚本已结束，但未找到 " + std::string(id));
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    fail(events, id, error_text(e), std::move(tail));
    return;
  }
  after_install(cli_dependency(id), events, id);
  if (note) step(events, id, "running", *note);
  step(events, id, "done");
}

void dep_update_cli(EventSink& events, std::string_view id, const std::optional<ProxyEnv>& proxy) {
  const std::optional<cli_path::CliDependency> cli = cli_dependency(id);
  try {
    if (!cli || !cli->update) throw AppError::io("依赖 " + std::string(id) + " 不支持独立更新操作");
    fs::path exe;
    try {
      exe = cli_path::resolve_cli_binary(id, std::nullopt);
    } catch (const AppError& e) {
      throw AppError::io("未找到已安装的 " + cli->executable + ",无法更新: " + e.what());
    }
    platform::SpawnOptions o;
    if (cli->update->through_npm) {
      Deployment d = deployment();
      auto it = d.npm_packages.find(cli->id);
      o.program = "npm";
      o.args = {"update", "-g",
                it != d.npm_packages.end() ? it->second : cli->npm_package.value_or(cli->id)};
    } else {
      o.program = exe.string();
      o.args = cli->update->args;
    }
    std::string running = "正在执行 " + (cli->update->through_npm ? o.program : cli->executable);
    for (const auto& a : o.args) running += " " + a;
    step(events, id, "running", running + "…");
    agent_io::apply_dependency_proxy_env(o.env, proxy);
    run_logged_child(events, id, std::move(o));
    after_install(cli, events, id);
  } catch (const std::exception& e) {
    fail(events, id, error_text(e));
    return;
  }
  step(events, id, "done");
}

OperationLocks::Held::~Held() {
  std::lock_guard lock(owner_->mu_);
  owner_->busy_.erase(id_);
}

std::unique_ptr<OperationLocks::Held> OperationLocks::acquire(const std::shared_ptr<OperationLocks>& locks,
                                                              std::string_view id) {
  std::lock_guard lock(locks->mu_);
  if (!locks->busy_.insert(std::string(id)).second) {
    throw AppError::invalid("依赖 " + std::string(id) + " 正在安装或更新");
  }
  return std::make_unique<Held>(locks, std::string(id));
}

}  // namespace tw::deps
