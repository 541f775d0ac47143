// The command line and environment of a Codex process. Overrides stand before the
// subcommand; values follow "=" unquoted, as Codex reads them.
#include "drivers/codex/codex.h"
#include "session/files.h"

namespace tw::codex {

namespace fs = std::filesystem;

std::vector<std::string> codex_provider_override_args(std::string_view base_url,
                                                      const std::optional<std::string>& catalog_path) {
  std::vector<std::string> out = {"-c", "model_provider=tarnwheel",
                                  "-c", "model_providers.tarnwheel.name=TarnWheel",
                                  "-c", "model_providers.tarnwheel.base_url=" + std::string(base_url),
                                  "-c", "model_providers.tarnwheel.wire_api=responses",
                                  "-c", "model_providers.tarnwheel.env_key=OPENAI_API_KEY"};
  if (catalog_path) {
    std::string path = *catalog_path;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    out.push_back("-c");
    out.push_back("model_catalog_json=" + path);
  }
  return out;
}

std::vector<std::string> codex_launch_config_args(const CodexLaunch& launch) {
  if (launch.responses_direct && launch.base_url) {
    return codex_provider_override_args(*launch.base_url, launch.model_catalog_json);
  }
  if (launch.relay_mode && launch.base_url) {
    // As a provider of its own: Codex's built-in provider ignores requires_openai_auth and
    // sends no key without a login, and the relay answers only requests bearing its key.
    return codex_provider_override_args(*launch.base_url, launch.model_catalog_json);
  }
  return {};
}

std::vector<std::string> codex_app_server_args(const CodexLaunch& launch,
                                               bool wait_for_mcp_servers) {
  auto out = codex_launch_config_args(launch);
  if (wait_for_mcp_servers) out.insert(out.end(), {"-c", "mcp_optional_startup_grace_ms=0"});
  out.push_back("app-server");
  return out;
}

std::vector<std::string> codex_oneshot_args(const CodexLaunch& launch) {
  std::vector<std::string> out = {"exec", "--skip-git-repo-check", "--ephemeral", "--sandbox", "read-only"};
  for (auto& a : codex_launch_config_args(launch)) out.push_back(std::move(a));
  out.push_back("-c");
  out.push_back("model_reasoning_effort=low");
  if (launch.model) {
    out.push_back("-c");
    out.push_back("model=" + *launch.model);
  }
  return out;
}

platform::Environment codex_process_env(platform::Environment env, const CodexLaunch& launch,
                                        const std::vector<store::EnvVar>& env_vars,
                                        const std::optional<ProxySettings>& proxy,
                                        const std::optional<fs::path>& relay_home) {
  agent_io::apply_env_vars(env, env_vars);
  if (launch.base_url) env.set("OPENAI_BASE_URL", *launch.base_url);
  if (launch.api_key) env.set("OPENAI_API_KEY", *launch.api_key);
  agent_io::apply_proxy_env(env, proxy);
  if (launch.relay_mode && relay_home) env.set("CODEX_HOME", relay_home->string());
  return env;
}

void sync_codex_relay_home(const fs::path& source, const fs::path& target) {
  fs::create_directories(target);
  for (const char* file : {"config.toml", "AGENTS.md"}) {
    if (fs::is_regular_file(source / file)) {
      fs::copy_file(source / file, target / file, fs::copy_options::overwrite_existing);
    }
  }
  for (const char* dir : {"skills", "plugins"}) {
    if (!fs::is_directory(source / dir)) continue;
    if (fs::is_directory(fs::symlink_status(target / dir))) fs::remove_all(target / dir);
    session::copy_dir_recursive(source / dir, target / dir);
  }
}

}  // namespace tw::codex
