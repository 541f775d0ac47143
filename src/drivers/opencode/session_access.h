// OpenCode's sessions as the import dialog lists them: they live behind the folder's
// `opencode serve`, which GET <base>/session answers as a JSON array. Included through
// opencode.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "drivers/driver/session_files.h"

namespace tw::opencode {

// What set-up lends the listing; register with app.manage(). Without it the listing is
// empty.
struct SessionListHooks {
  // ensure_opencode_server for the workspace folder: the running server's base address
  // (for example "http://127.0.0.1:4096/"). May throw when the server cannot start.
  std::function<Awaitable<std::string>(std::string folder)> opencode_base_url;
  // The Authorization header that server demands ("Basic …"); empty or absent: none.
  std::function<std::string(const std::string& base_url)> opencode_authorization;
  // Told once the listing has read the folder's server: one started only for the listing
  // then ends soon after, as one started to read a history does.
  std::function<void(const std::string& folder)> opencode_done_reading;
};

// One element of GET /session's answer: (id, title, updated ms); the CLI's own listing
// also names the session's folder.
struct ListedSession {
  std::string id;
  std::string title;
  int64_t updated_ms = 0;
  std::string directory;
};
std::optional<ListedSession> read_listed_session(const nlohmann::json& value);
// The sessions of an answer body, for import: only their own titles are searched, since
// OpenCode's text stays in its server.
std::vector<driver::OutsideSession> outside_sessions_from_body(std::string_view body);

// `opencode session list --format json`, run in a folder: the sessions of that folder's
// project in the database it is given, newest first.
std::vector<std::string> opencode_session_list_args();
std::vector<ListedSession> listed_opencode_sessions(std::string_view out);

// Whether `id` has the shape OpenCode gives a session ("ses_" and letters and digits).
bool is_opencode_session_id(std::string_view id);

// The body of GET base_url + path, or none on any failure (bad address, refused
// connection, time-out, unreadable answer). `authorization`, when not empty, is sent as
// the Authorization header.
Awaitable<std::optional<std::string>> http_get_body(std::string base_url, std::string path,
                                                    std::chrono::milliseconds timeout,
                                                    std::string authorization = {});

}  // namespace tw::opencode
