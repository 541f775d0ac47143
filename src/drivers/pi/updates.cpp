// The npm update check of the catalogue: which version of each tested package the
// registry tags "latest" now. It only reports; nothing is installed or changed.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/http/http.h"
#include "base/json/limited.h"
#include "drivers/pi/packages.h"
#include "platform/folders.h"

namespace tw::pi {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

std::string http_status_line(long status) {
  static const std::map<long, const char*> kPhrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  return std::to_string(status) + " " + (it == kPhrases.end() ? "<unknown status code>" : it->second);
}

std::string pi_registry_url(std::string_view base, std::string_view name) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  for (char c : name) {
    if (c == '/') url += "%2f";
    else url += c;
  }
  return url;
}

std::string pi_npm_registry_base() {
  // npm's own setting, so the check asks the registry the user's npm (and `pi install`) uses.
  for (const char* name : {"npm_config_registry", "NPM_CONFIG_REGISTRY"}) {
    if (auto v = platform::env_var(name); v && !v->empty()) return *v;
  }
  return "https://registry.npmjs.org";
}

PiPackageUpdateInfo pi_update_row(const PiSupportedFeature& row, long status, std::string_view body) {
  PiPackageUpdateInfo info;
  info.identity = std::string(row.package_identity);
  info.manifest_version = std::string(row.install_version);
  if (status < 200 || status > 299) {
    info.error = "HTTP " + http_status_line(status);
    return info;
  }
  Json doc;
  try {
    doc = tw::json::parse_limited<Json>(body);
  } catch (const std::exception& e) {
    info.error = std::string("响应解析失败: ") + e.what();
    return info;
  }
  const Json* latest = nullptr;
  if (doc.is_object()) {
    auto tags = doc.find("dist-tags");
    if (tags != doc.end() && tags->is_object()) {
      auto l = tags->find("latest");
      if (l != tags->end()) latest = &*l;
    }
  }
  if (!latest || !latest->is_string() || latest->get<std::string>().empty()) {
    info.error = "响应缺少 dist-tags.latest";
    return info;
  }
  info.npm_latest = latest->get<std::string>();
  return info;
}

OJson pi_update_info_json(const PiPackageUpdateInfo& info) {
  OJson out = OJson::object();
  out["identity"] = info.identity;
  out["manifestVersion"] = info.manifest_version;
  out["npmLatest"] = info.npm_latest ? OJson(*info.npm_latest) : OJson(nullptr);
  out["error"] = info.error ? OJson(*info.error) : OJson(nullptr);
  return out;
}

boost::asio::awaitable<std::vector<PiPackageUpdateInfo>> check_pi_package_updates(
    boost::asio::any_io_executor ex, std::string registry_base, std::chrono::milliseconds per_request) {
  http::Client client(ex);
  std::vector<PiPackageUpdateInfo> rows;
  for (const auto& row : PI_SUPPORTED_FEATURES) {
    http::Request req;
    req.method = "GET";
    req.url = pi_registry_url(registry_base, row.package_identity);
    // A stalled registry must not hold the settings page: each lookup has its own limit.
    req.connect_timeout = std::min<std::chrono::milliseconds>(per_request, req.connect_timeout);
    req.total_timeout = per_request;
    std::optional<http::Response> response;
    std::string failure;
    try {
      response = co_await client.send(req);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!response) {
      PiPackageUpdateInfo info;
      info.identity = std::string(row.package_identity);
      info.manifest_version = std::string(row.install_version);
      info.error = "请求失败: " + failure;
      rows.push_back(std::move(info));
      continue;
    }
    rows.push_back(pi_update_row(row, response->status, response->body));
  }
  co_return rows;
}

}  // namespace tw::pi
