#include "drivers/hermes/cli.h"

#include "base/core/core.h"

namespace tw::hermes {

namespace fs = std::filesystem;

bool hermes_has_acp(const fs::path& hermes) {
  fs::path bin = hermes.parent_path();
  if (bin.empty() || bin.parent_path().empty() || bin == bin.parent_path()) return false;
  fs::path root = bin.parent_path();
  std::error_code ec;
  if (fs::is_directory(root / "Lib" / "site-packages" / "acp", ec)) return true;
  fs::directory_iterator it(root / "lib", ec);
  if (ec) return false;
  for (const auto& e : it) {
    if (fs::is_directory(e.path() / "site-packages" / "acp", ec)) return true;
  }
  return false;
}

void ensure_hermes_acp_deps(const cli_path::InstallSteps& steps) {
  std::optional<fs::path> hermes;
  try {
    hermes = cli_path::resolve_cli_binary(kHermesCli, std::nullopt);
  } catch (const std::exception&) {
    return;  // nothing to complete without a Hermes
  }
  if (hermes_has_acp(*hermes)) {
    steps.say("ACP 依赖已就绪");
    return;
  }
  fs::path bin = hermes->parent_path();
  if (bin.empty() || bin.parent_path().empty()) return;
  fs::path python = bin.parent_path() / "bin" / "python";
  std::error_code ec;
  if (!fs::exists(python, ec)) {
    steps.say("未找到 hermes venv python,请手动执行: pip install -e '.[acp]'");
    return;
  }
  steps.say("补装 ACP 依赖(agent-client-protocol)…");
  try {
    steps.run("uv",
              {"pip", "install", "--python", python.string(), "agent-client-protocol==0.9.0"});
    steps.say("ACP 依赖补装完成");
  } catch (const AppError& e) {
    steps.say("ACP 依赖补装失败(可手动补): " + e.text());
  } catch (const std::exception& e) {
    steps.say(std::string("ACP 依赖补装失败(可手动补): ") + e.what());
  }
}

cli_path::CliDependency hermes_dependency() {
  cli_path::CliDependency d;
  d.id = "hermes";
  d.name = "Hermes";
  d.executable = "hermes";
  d.script = {.host = "https://hermes-agent.nousresearch.com",
              .pipe_into = "bash -s -- --non-interactive --skip-setup --skip-browser",
              .path = "/install.sh",
              .powershell =
                  "& ([scriptblock]::Create((irm {host}/install.ps1))) -NonInteractive -SkipSetup"};
  d.install_note =
      "正在执行 Hermes headless 安装(约 5-15 分钟,免交互);浏览器自动化组件默认跳过,装完可在 Hermes "
      "设置页补装";
  d.update = cli_path::CliDependency::Update{.args = {"update"}};
  d.after_install = ensure_hermes_acp_deps;
  return d;
}

}  // namespace tw::hermes
