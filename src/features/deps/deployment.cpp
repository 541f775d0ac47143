// The deployment configuration: what whoever ships the program may point elsewhere (the
// download mirror, the code host, release asset names, install-script hosts, npm package
// names, voice-model digests, the default share server and its key), read from
// deployment.json in the configuration folder over built-in defaults.
// Read afresh at every use; a missing, unreadable or partial file leaves the defaults of
// what it does not name.
#include <sys/utsname.h>


#include "base/core/core.h"
#include "features/deps/deps.h"
#include "platform/deployment.h"

namespace tw::deps {

namespace {

using Json = nlohmann::json;

Deployment builtin() {
  Deployment d;
  d.mirror_prefix = std::string(kBuiltinMirrorPrefix);
  d.github_download_base = "https://github.com";
  d.github_api_base = "https://api.github.com";
  d.script_hosts = {
      {"uv", "https://astral.sh"}, {"bun", "https://bun.sh"}, {"pnpm", "https://get.pnpm.io"}};
  // Each family's CLI brings its own.
  for (const auto& cli : cli_dependencies()) {
    if (cli.release && !cli.release->assets.empty()) d.release_assets[cli.id] = cli.release->assets;
    if (cli.script) d.script_hosts[cli.id] = cli.script->host;
    if (cli.npm_package) d.npm_packages[cli.id] = *cli.npm_package;
  }
  d.share_server_url = "https://share.tarnwheel.dev";
  d.share_access_key = "tarnwheel-share-builtin-key-bc418e3ce87b386f12ed1f4cf264eccd";
  return d;
}

std::optional<std::string> text_of(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void merge_texts(const Json& doc, const char* key, std::map<std::string, std::string>& into) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string() && !v.get<std::string>().empty()) into[k] = v.get<std::string>();
  }
}

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Deployment deployment() {
  Deployment d = builtin();
  const platform::Deployment file = platform::load_deployment();
  const Json& doc = file.values();
  if (auto v = text_of(doc, "downloadMirrorPrefix")) {
    if (auto p = normalize_mirror_prefix(*v)) d.mirror_prefix = *p;
  }
  if (auto v = text_of(doc, "githubDownloadBase"); v && !v->empty()) d.github_download_base = without_trailing_slash(*v);
  if (auto v = text_of(doc, "githubApiBase"); v && !v->empty()) d.github_api_base = without_trailing_slash(*v);
  if (auto it = doc.find("releaseAssets"); it != doc.end() && it->is_object()) {
    for (const auto& [id, arches] : it->items()) {
      if (!arches.is_object()) continue;
      for (const auto& [arch, a] : arches.items()) {
        if (!a.is_object()) continue;
        auto asset = text_of(a, "asset");
        if (!asset || asset->empty()) continue;
        d.release_assets[id][arch] = {*asset, text_of(a, "member").value_or("")};
      }
    }
  }
  merge_texts(doc, "installScripts", d.script_hosts);
  for (auto& [id, host] : d.script_hosts) host = without_trailing_slash(host);
  merge_texts(doc, "npmPackages", d.npm_packages);
  if (auto v = text_of(doc, "portableGitSha256"); v && !v->empty()) d.portable_git_sha256 = *v;
  merge_texts(doc, "voiceModelSha256", d.voice_model_sha256);
  if (auto v = text_of(doc, "shareServerUrl"); v && !v->empty()) d.share_server_url = without_trailing_slash(*v);
  if (auto v = text_of(doc, "shareAccessKey"); v && !v->empty()) d.share_access_key = *v;
  return d;
}

std::string default_mirror_prefix() { return deployment().mirror_prefix; }

std::string arch_name() {
  utsname u{};
  if (::uname(&u) != 0) return "x86_64";
  std::string m = u.machine;
  if (m == "arm64") return "aarch64";
  return m;
}

}  // namespace tw::deps
