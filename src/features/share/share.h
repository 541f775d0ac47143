// Sharing a task's transcript: the share server's configuration, the records of the shares
// made here, the transcript as the server receives it, the device identity and the signed
// create and revoke requests, and the share commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/core/core.h"
#include "base/json/json.h"
#include "dispatch/dispatcher.h"
#include "store/connection.h"
#include "store/settings.h"
#include "store/shares.h"

namespace tw::share {

// ---------------------------------------------------------------------------------------
// Configuration

// Trimmed; empty: the deployment's default share server; else without trailing "/".
std::string effective_share_server_url(const store::ShareConfig& config);
// Trimmed; empty: the deployment's default access key.
std::string effective_share_access_key(const store::ShareConfig& config);
nlohmann::ordered_json to_json(const store::ShareConfig& config);
// Both keys required.
store::ShareConfig read_share_config(const json::Node& v);

// ---------------------------------------------------------------------------------------
// Records: the JSON the front end receives (no delete token, ever)

nlohmann::ordered_json to_json(const store::ShareRecord& r);

// ---------------------------------------------------------------------------------------
// Transcript

struct ShareToolSummaryPart {
  std::string text;
  std::string tone;
  bool operator==(const ShareToolSummaryPart&) const = default;
};
struct ShareToolPayload {
  std::string name;
  std::optional<std::string> target;
  std::optional<std::vector<ShareToolSummaryPart>> summary;
  std::string status;
  bool operator==(const ShareToolPayload&) const = default;
};
struct ShareMessage {
  std::string role;
  std::string text;
  std::optional<ShareToolPayload> tool;
  bool operator==(const ShareMessage&) const = default;
};
// Strict: a missing required key, a repeated key or a wrong type throws json::Error
// naming it ("missing field `role`", "struct ShareMessage", ...); other keys are skipped.
std::vector<ShareMessage> read_share_messages(const json::Node& v);
// Keys in byte order (nlohmann::json sorts them); absent optionals left out.
nlohmann::json to_json(const ShareMessage& m);

// A text of at most `max` code points stays; a longer one keeps max - 1 and gets "…".
std::string truncate_with_ellipsis(std::string_view text, size_t max);

// ---------------------------------------------------------------------------------------
// Device identity and signing

// Where the machine's own id is read from, in order.
std::vector<std::filesystem::path> default_machine_id_files();
// 16 hex digits from the machine uid: the first readable non-blank file of `sources`, else
// the stored fallback uid, else a new UUID stored as that fallback. Never fails.
std::string share_device_id(store::Conn& c, const std::vector<std::filesystem::path>& sources);
// SHA-256 / HMAC-SHA256 as lower-case hex.
std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
std::string share_sign_request(std::string_view access_key, uint64_t timestamp, std::string_view method,
                               std::string_view path, std::string_view body, std::string_view device_id);
// Whole seconds since the epoch; AppError::io "系统时钟早于 1970" before it.
uint64_t share_timestamp(std::chrono::system_clock::time_point now);

struct ShareClientConfig {
  std::string server_url;
  std::string access_key;
  std::string device_id;
};
ShareClientConfig share_client_config(store::Conn& c, const std::vector<std::filesystem::path>& sources);

// ---------------------------------------------------------------------------------------
// Server API

// Every failure of a share request, as the error text the front end matches on.
enum class ShareErrorKind { kUnauthorized, kRateLimited, kNotFound, kNetwork, kServer };
struct ShareError {
  ShareErrorKind kind;
  std::string detail;  // kNetwork, kServer
  std::string text() const;  // "share:unauthorized", "share:network {}", ...
};
// AppError::io carrying the text.
AppError share_error_text(const ShareError& e);

struct CreateShareResp {
  std::string share_id;
  std::string device_id;
  std::string url;
  std::string delete_token;
  int64_t expires_at = 0;
  std::optional<std::string> password;
};
// Strict; ids that could not stand as one URL path segment (/, ?, #, %, space, control
// characters) are refused, since revoking puts them in the path.
CreateShareResp read_create_reply(std::string_view body);

// The create request's body: compact, keys in byte order.
std::string share_build_payload(uint8_t expires_in_days, const std::vector<ShareMessage>& messages,
                                std::string_view task_title, bool with_password, std::string_view workspace_name);

struct ShareTarget {
  std::string server_url;
  std::string access_key;
  std::string device_id;
  std::chrono::milliseconds timeout{30000};
};
// Both throw the AppError of share_error_text.
boost::asio::awaitable<CreateShareResp> share_api_create(ShareTarget target, std::string body);
boost::asio::awaitable<void> share_api_revoke(ShareTarget target, std::string share_id, std::string delete_token);

// ---------------------------------------------------------------------------------------
// Wiring

struct ShareHooks {
  // Where the machine's id is read; empty: default_machine_id_files().
  std::vector<std::filesystem::path> machine_id_files;
  std::chrono::milliseconds timeout{30000};
};
// share_config_get/set, share_list, share_clear_record, share_create, share_revoke.
void register_commands(dispatch::Dispatcher& d, ShareHooks hooks = {});

}  // namespace tw::share
