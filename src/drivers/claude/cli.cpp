// Claude Code's and Qoder's dependency entries, and what Claude Code's install from its
// release does after placing the executable: the onboarding flag in its own file.
#include "drivers/claude/cli.h"

#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "base/json/limited.h"
#include "platform/folders.h"

namespace tw::claude {

namespace fs = std::filesystem;

namespace {

// Sets the onboarding flag and nothing else in the file at `file`.
void mark_onboarded_in(const fs::path& file) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  std::error_code ec;
  std::optional<std::string> text = read_file(file, ec);
  if (!text && ec != std::errc::no_such_file_or_directory) {
    throw AppError::io("读取 ~/.claude.json 失败: read " + file.string() + ": " + ec.message());
  }
  if (text && !is_unicode_blank(*text)) {
    try {
      doc = tw::json::parse_limited<nlohmann::ordered_json>(*text);
    } catch (const std::exception& e) {
      throw AppError::io("读取 ~/.claude.json 失败: parse " + file.string() + ": " + e.what());
    }
    if (!doc.is_object())
      throw AppError::io("读取 ~/.claude.json 失败: " + file.string() + " is not a JSON object");
  }
  doc["hasCompletedOnboarding"] = true;
  // The file is Claude Code's own: only the flag changes, everything else keeps its bytes,
  // and a reader never sees half of it.
  try {
    const bool blank = !text || is_unicode_blank(*text);
    config_files::replace_file(
        file, blank ? doc.dump(2) : config_files::edit_json_text(*text, nlohmann::json(doc)));
  } catch (const std::exception& e) {
    throw AppError::io(std::string("写入 ~/.claude.json 失败: ") + e.what());
  }
}

std::string error_text(const std::exception& e) {
  if (auto* a = dynamic_cast<const AppError*>(&e)) return a->text();
  return e.what();
}

}  // namespace

cli_path::ReleaseAssetName claude_release_asset(std::string_view os, std::string_view arch) {
  std::string platform = os == "windows" ? "win32" : os == "macos" ? "darwin" : "linux";
  std::string ext = os == "windows" ? "zip" : "tar.gz";
  std::string word = arch == "aarch64" ? "arm64" : "x64";
  return {"claude-" + platform + "-" + word + "." + ext, os == "windows" ? "claude.exe" : "claude"};
}

void mark_claude_onboarded() {
  auto home = platform::home_dir();
  if (!home) throw AppError::io("无法定位 home 目录");
  const fs::path file = *home / ".claude.json";
  // A running claude rewrites the file from what it read under its lock folder.
  config_files::with_lock_folder(file, [&] { mark_onboarded_in(file); });
}

cli_path::CliDependency claude_dependency() {
  cli_path::CliDependency d;
  d.id = "claude";
  d.name = "Claude Code CLI";
  d.executable = "claude";
  d.source_choice = cli_path::CliDependency::SourceChoice::kOffered;
  d.script = {.host = "https://claude.ai",
              .pipe_into = "bash",
              .path = "/install.sh",
              .powershell = "irm {host}/install.ps1 | iex"};
  cli_path::CliRelease release;
  release.repo = "anthropics/claude-code";
  release.checksummed_asset = claude_release_asset;
  release.after_place = [](const cli_path::InstallSteps& steps) {
    steps.say("初始化 ~/.claude.json …");
    try {
      mark_claude_onboarded();
    } catch (const std::exception& e) {
      steps.say("⚠ onboarding 初始化跳过：" + error_text(e));
    }
  };
  d.release = std::move(release);
  return d;
}

cli_path::CliDependency qoder_dependency() {
  cli_path::CliDependency d;
  d.id = "qoder";
  d.name = "Qoder CLI";
  d.executable = "qodercli";
  d.script = {.host = "https://qoder.com",
              .pipe_into = "bash",
              .path = "/install",
              .powershell = "irm {host}/install.ps1 | iex"};
  d.update = cli_path::CliDependency::Update{.args = {"update"}};
  return d;
}

}  // namespace tw::claude
