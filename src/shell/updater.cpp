#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/core/core.h"
#include "base/http/curl.h"
#include "base/json/limited.h"
#include "base/versions/versions.h"
#include "shell/shell.h"

namespace tw::shell {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Manifests and tags often write "v1.2.3".
std::vector<uint64_t> version_numbers(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return helpers::split_version_numbers(v);
}

bool allowed_endpoint(const std::string& url) {
  if (url.starts_with("https://")) return true;
  // Plain http only to this machine (tests and local mirrors).
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/") ||
         url.starts_with("http://localhost:") || url.starts_with("http://localhost/");
}

struct Download {
  std::string body;
  const std::function<void(const Json&)>* progress = nullptr;
  size_t limit = 512u << 20;
  CURL* curl = nullptr;
  bool started = false;
};

// "Started" carries the length the server announced, which curl knows only once the
// headers are in, so it goes out with the first piece of the body (or at the end of an
// empty one).
void announce_start(Download& d) {
  if (d.started || !d.progress || !*d.progress) return;
  d.started = true;
  curl_off_t length = -1;
  Json content_length = nullptr;
  if (curl_easy_getinfo(d.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    content_length = static_cast<uint64_t>(length);
  }
  (*d.progress)(Json{{"event", "Started"}, {"data", {{"contentLength", content_length}}}});
}

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t len = size * n;
  if (d->body.size() + len > d->limit) return 0;
  announce_start(*d);
  d->body.append(data, len);
  if (d->progress && *d->progress) (*d->progress)(Json{{"event", "Progress"}, {"data", {{"chunkLength", len}}}});
  return len;
}

std::string http_get(const std::string& url, const std::function<void(const Json&)>* progress, size_t limit) {
  if (!allowed_endpoint(url)) throw AppError::invalid("update address must use https: " + url);
  CURL* curl = curl_easy_init();
  if (!curl) throw AppError::internal("curl unavailable");
  Download d;
  d.progress = progress;
  d.limit = limit;
  d.curl = curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) announce_start(d);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw AppError::io(std::string("update download failed: ") + curl_easy_strerror(rc));
  return std::move(d.body);
}

std::string b64decode(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \n\r\t", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw AppError::invalid("not base64");
  }
  out.resize(len);
  return out;
}

}  // namespace

std::optional<Updater::Manifest> Updater::fetch_newer(const Config& config) {
  Json manifest = tw::json::parse_limited<Json>(http_get(config.endpoint, nullptr, 1u << 20), false);
  if (!manifest.is_object() || !manifest["version"].is_string()) {
    throw AppError::invalid("the update manifest is malformed");
  }
  Manifest m;
  m.info.version = manifest["version"].get<std::string>();
  if (version_numbers(m.info.version) <= version_numbers(config.current_version)) return std::nullopt;
  if (manifest["notes"].is_string()) m.info.notes = manifest["notes"].get<std::string>();
  if (manifest["pub_date"].is_string()) m.info.date = manifest["pub_date"].get<std::string>();
  // Indexing a "platforms" that is not an object would throw the JSON library's own error.
  const Json& platforms = manifest["platforms"];
  const Json platform = platforms.is_object() ? platforms.value(config.platform, Json()) : Json();
  if (!platform.is_object() || !platform.contains("url") || !platform["url"].is_string() ||
      !platform.contains("signature") || !platform["signature"].is_string()) {
    throw AppError::invalid("the update manifest has no package for " + config.platform);
  }
  m.url = platform["url"].get<std::string>();
  m.signature_b64 = platform["signature"].get<std::string>();
  return m;
}

std::optional<Updater::UpdateInfo> Updater::check() {
  auto config = config_();
  if (!config || config->endpoint.empty() || config->public_key_b64.empty()) return std::nullopt;
  auto m = fetch_newer(*config);
  if (!m) return std::nullopt;
  return m->info;
}

void Updater::download_and_install(const std::function<void(const Json&)>& progress) {
  if (sodium_init() < 0) throw AppError::internal("libsodium unavailable");
  auto config = config_();
  if (!config || config->endpoint.empty() || config->public_key_b64.empty()) {
    throw AppError::invalid("no update source is configured");
  }
  auto m = fetch_newer(*config);
  if (!m) throw AppError::invalid("no newer version is available");
  std::string key = b64decode(config->public_key_b64);
  std::string signature = b64decode(m->signature_b64);
  if (key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    throw AppError::invalid("the update key or signature has the wrong size");
  }
  std::string package = http_get(m->url, &progress, 512u << 20);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    throw AppError::invalid("the update package's signature does not verify; nothing was installed");
  }
  // Verified: replace the program through a sibling and a rename, so a failure leaves the
  // old program whole.
  fs::path tmp = config->target;
  tmp += ".update";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    if (!out.flush()) throw AppError::io("write " + tmp.string() + " failed");
  }
  ::chmod(tmp.c_str(), 0755);
  std::error_code ec;
  fs::rename(tmp, config->target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw AppError::io("install the update: " + ec.message());
  }
  if (progress) progress(Json{{"event", "Finished"}});
}

}  // namespace tw::shell
