// The share server's two requests, signed, each on a client of its own with a time-out,
// and every failure as one of the share error texts.
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/http/http.h"
#include "base/text/text.h"
#include "features/deps/deps.h"
#include "features/share/share.h"

namespace tw::share {

namespace asio = boost::asio;

namespace {

std::string status_line(long status) {
  std::string s = deps::status_with_reason(status);
  if (s == std::to_string(status)) s += " <unknown status code>";
  return s;
}

bool path_safe(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '%' || c == ' ') return false;
  }
  return true;
}

struct Exchange {
  long status = 0;
  std::string body;
};

asio::awaitable<Exchange> send_signed(const ShareTarget& t, const char* method, const std::string& path,
                                      std::string body) {
  const uint64_t ts = share_timestamp(std::chrono::system_clock::now());
  const std::string signature = share_sign_request(t.access_key, ts, method, path, body, t.device_id);
  http::Request req;
  req.method = method;
  req.url = t.server_url + path;
  req.headers = {{"content-type", "application/json"},
                 {"x-device-id", t.device_id},
                 {"x-timestamp", std::to_string(ts)},
                 {"x-signature", signature}};
  req.body = std::move(body);
  req.connect_timeout = t.timeout;
  req.total_timeout = t.timeout;
  http::Response resp;
  try {
    http::Client client(co_await asio::this_coro::executor);
    resp = co_await client.send(std::move(req));
  } catch (const std::exception& e) {
    throw share_error_text({ShareErrorKind::kNetwork, e.what()});
  }
  co_return Exchange{resp.status, helpers::lossy_utf8(resp.body)};
}

void check_status(const Exchange& x, bool revoke) {
  if (x.status >= 200 && x.status <= 299) return;
  if (x.status == 401) throw share_error_text({ShareErrorKind::kUnauthorized, {}});
  if (x.status == 429) throw share_error_text({ShareErrorKind::kRateLimited, {}});
  if (x.status == 404) {
    if (revoke) return;
    throw share_error_text({ShareErrorKind::kNotFound, {}});
  }
  throw share_error_text({ShareErrorKind::kServer, status_line(x.status) + " " + x.body});
}

}  // namespace

std::string ShareError::text() const {
  switch (kind) {
    case ShareErrorKind::kUnauthorized:
      return "share:unauthorized";
    case ShareErrorKind::kRateLimited:
      return "share:rate_limited";
    case ShareErrorKind::kNotFound:
      return "share:not_found";
    case ShareErrorKind::kNetwork:
      return "share:network " + detail;
    case ShareErrorKind::kServer:
      return "share:server " + detail;
  }
  return "share:server " + detail;
}

AppError share_error_text(const ShareError& e) { return AppError::io(e.text()); }

CreateShareResp read_create_reply(std::string_view body) {
  try {
    return json::read_text(body, [](const json::Node& v) {
      CreateShareResp r;
      json::Record("CreateShareResp")
          .required("shareId", r.share_id, json::as_string)
          .required("deviceId", r.device_id, json::as_string)
          .required("url", r.url, json::as_string)
          .required("deleteToken", r.delete_token, json::as_string)
          .required("expiresAt", r.expires_at, json::as_i64)
          .optional("password", r.password, json::as_string)
          .read(v);
      if (!path_safe(r.share_id)) throw json::Error("shareId is not one URL path segment", {});
      if (!path_safe(r.device_id)) throw json::Error("deviceId is not one URL path segment", {});
      return r;
    });
  } catch (const json::Error& e) {
    throw share_error_text({ShareErrorKind::kServer, std::string("响应解析失败: ") + e.what()});
  }
}

asio::awaitable<CreateShareResp> share_api_create(ShareTarget target, std::string body) {
  Exchange x = co_await send_signed(target, "POST", "/api/shares", std::move(body));
  check_status(x, false);
  co_return read_create_reply(x.body);
}

asio::awaitable<void> share_api_revoke(ShareTarget target, std::string share_id, std::string delete_token) {
  nlohmann::json body = {{"deleteToken", delete_token}};
  const std::string path = "/api/shares/" + target.device_id + "/" + share_id;
  Exchange x = co_await send_signed(target, "DELETE", path, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  check_status(x, true);
}

}  // namespace tw::share
