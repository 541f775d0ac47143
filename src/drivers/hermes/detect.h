// Detection of the local Hermes installation for its settings page: the executable and its
// version, the optional components and language servers, the gateway, and the parts of
// config.yaml and .env the page shows. Every `hermes` run is bounded in time and its
// process group is killed on expiry.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/hermes/yaml.h"
#include "platform/orphan_guard.h"

namespace tw::hermes {

// How long a `hermes` run may take before its process group is killed.
inline constexpr std::chrono::seconds kHermesQueryTimeout{10};
inline constexpr std::chrono::seconds kHermesGatewayTimeout{60};

struct HermesRun {
  bool ok = false;
  // Standard output then standard error, invalid UTF-8 replaced; on failure the output
  // of the run or the text saying why it could not run.
  std::string text;
};
// Runs the `hermes` found on PATH (or in the usual install folders) with `args`, standard
// input empty, and waits at most `timeout`. Exit code 0 is success.
// With a guard, the child's group is registered with it while it runs.
HermesRun hermes_cli_output(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = kHermesQueryTimeout,
                            std::shared_ptr<platform::OrphanGuard> guard = nullptr);

struct HermesLspServer {
  std::string name;
  std::string status;  // "installed", "missing", "manual_only", ... ("-" written as "_")
  std::vector<std::string> extensions;
  bool operator==(const HermesLspServer&) const = default;
};
// "pyright [installed] .py, .pyi" -> {pyright, installed, [py, pyi]}; nothing for a line
// without a name and a bracketed status.
std::optional<HermesLspServer> parse_lsp_list_line(std::string_view line);

struct HermesComponentStatus {
  std::string id;
  bool installed = false;
  std::optional<std::string> detail;
  bool operator==(const HermesComponentStatus&) const = default;
};
// The `lsp` row from the text of `hermes lsp list` (nothing when the run failed) and the
// servers parsed from it: a count word such as "(3/5)" wins, else installed and missing
// rows are counted.
HermesComponentStatus lsp_component(const std::optional<std::string>& lsp_list_text,
                                    const std::vector<HermesLspServer>& servers);

// A string as a one-item list, the string items of a sequence; nothing otherwise.
std::optional<std::vector<std::string>> yaml_string_list(const YamlValue& value);

// True when the text of `hermes gateway status` says it runs (and not "not running" or
// "stopped").
bool gateway_text_running(std::string_view text);

// The page status, keys in the page's order. Never throws.
nlohmann::ordered_json detect_hermes(std::shared_ptr<platform::OrphanGuard> guard = nullptr);

}  // namespace tw::hermes
