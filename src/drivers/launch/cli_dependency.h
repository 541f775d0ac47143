// What the dependency manager needs of one family's CLI to list, detect, install and update
// it. Each family's room fills one; start-up hands them to the dependency manager, which
// names no family. A member a family has none of stays empty.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::cli_path {

// What a family's own step of an install shows and runs: `say` adds a line to the
// dependency's progress, `run` starts a program whose output lines are shown as they come
// (throws AppError with its failure).
struct InstallSteps {
  std::function<void(std::string line)> say;
  std::function<void(std::string program, std::vector<std::string> args)> run;
};

// A release file on the code host.
struct ReleaseAssetName {
  std::string asset;   // the file of the release
  std::string member;  // the executable inside an archive asset; empty: the first file
};

// Installing the CLI from its releases on the code host.
struct CliRelease {
  std::string repo;  // "owner/name"
  // How the texts of an install from the listing name the product, and the executable's
  // name once placed.
  std::string product;
  std::string exe;
  // The asset by architecture ("x86_64", "aarch64"), checked against the digest the release
  // listing gives it: the deployment's built-in values.
  std::map<std::string, ReleaseAssetName> assets;
  // Set instead: the asset of the system, checked against the release's SHASUMS256.txt; its
  // member is also the name the executable is placed under.
  std::function<ReleaseAssetName(std::string_view os, std::string_view arch)> checksummed_asset;
  // After the executable is placed and its folder put on PATH.
  std::function<void(const InstallSteps&)> after_place;
};

struct CliDependency {
  std::string id;  // the wire name of the family's CLI kind
  std::string name;
  std::string executable;

  // Whether the dependencies page offers a choice of install source; with
  // kOfferedReleaseOnWindows the official route is the release on Windows.
  enum class SourceChoice { kNone, kOffered, kOfferedReleaseOnWindows };
  SourceChoice source_choice = SourceChoice::kNone;
  // Set: not installable from here, and this says how to install it instead.
  std::optional<std::string> not_installable_hint;

  // Whether the full scan detects it (else it is only ever detected on its own).
  bool in_full_scan = true;
  // Added to the environment of its "--version" probe.
  std::vector<std::pair<std::string, std::string>> probe_env;

  // Its official install script: piped from "{host}{path}" into `pipe_into` where there is
  // bash, and on Windows `powershell` with "{host}" replaced (none: not on Windows). The
  // host is the deployment's built-in value.
  struct Script {
    std::string host;
    std::string pipe_into;
    std::string path;
    std::optional<std::string> powershell;
  };
  std::optional<Script> script;
  // Installed as this npm package instead (the deployment's built-in value).
  std::optional<std::string> npm_package;
  // The line shown when its install command starts; empty: the usual one.
  std::string install_note;
  std::optional<CliRelease> release;

  // Its own update: the found executable run with `args`, or npm's update of its package.
  struct Update {
    bool through_npm = false;
    std::vector<std::string> args;
  };
  std::optional<Update> update;
  // After its install command or update succeeded.
  std::function<void(const InstallSteps&)> after_install;
  // After any install or update, when the CLI is then found: what of the family's own the
  // new CLI needs written again, under the data folder; throws AppError.
  std::function<void(const std::filesystem::path& data_dir)> redeploy;
};

}  // namespace tw::cli_path
