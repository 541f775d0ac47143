// Pieces shared inside this room between the OpenCode request and the commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "features/import_sessions/import_sessions.h"

namespace tw::import_sessions::detail {

// The body of GET base_url + path, or none on any failure (bad address, refused
// connection, time-out, unreadable answer). `authorization`, when not empty, is sent as
// the Authorization header.
boost::asio::awaitable<std::optional<std::string>> http_get_body(std::string base_url, std::string path,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::string authorization = {});

boost::asio::awaitable<std::vector<ImportableSession>> list_opencode_sessions(ImportSessionsHooks hooks,
                                                                              std::string folder,
                                                                              std::vector<std::string> words);

}  // namespace tw::import_sessions::detail
