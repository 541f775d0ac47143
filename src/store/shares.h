// The `shares` table: one row per share the user created, with the delete token that
// revoking needs. The token and the password are sealed in their columns; plain values
// stored by an earlier version still read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"
#include "store/settings.h"

namespace tw::store {

struct ShareRecord {
  std::string share_id;
  std::string device_id;
  int64_t task_id = 0;
  std::string workspace_name;
  std::string task_title;
  std::string url;
  std::string delete_token;  // never leaves the backend
  std::optional<std::string> password;
  int64_t message_count = 0;
  int64_t created_at = 0;  // Unix seconds
  int64_t expires_at = 0;
  std::optional<int64_t> revoked_at;
  bool operator==(const ShareRecord&) const = default;
};

// Unrevoked records, newest first.
std::vector<ShareRecord> list_shares(Conn& c);
void insert_share(Conn& c, const ShareRecord& r);
void revoke_share(Conn& c, std::string_view share_id, int64_t at);
void delete_share(Conn& c, std::string_view share_id);
std::optional<ShareRecord> get_share(Conn& c, std::string_view share_id);

// The share configuration's writer: both rows as given (the caller trims), the server URL
// first, the access key sealed. store::get_share_config opens it; a plain key stored
// earlier reads as it is.
void set_share_config(Conn& c, const ShareConfig& config);

// Secrets of our own tables: '' stays ''; a plain value stored earlier reads as it is; a
// sealed value that does not open here reads as '' (logged with `what`, never the value).
std::string open_secret(Conn& c, std::string_view what, const std::string& stored);
std::string seal_secret(Conn& c, std::string_view clear);

}  // namespace tw::store
