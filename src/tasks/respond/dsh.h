// The DeepSeek Harness arms of the answers: a permission, a question, a discussion. Each
// takes the prompt out of the running server's table and posts the answer under its
// rpcId; only the exact allow texts allow.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"

namespace tw::respond {

boost::asio::awaitable<void> respond_dsh_permission(dispatch::App& app, int64_t task_id, std::string request_id,
                                                    std::string behavior);
boost::asio::awaitable<void> answer_dsh_question(dispatch::App& app, int64_t task_id, std::string request_id,
                                                 nlohmann::json questions, nlohmann::json answers);
boost::asio::awaitable<void> discuss_dsh_question(dispatch::App& app, int64_t task_id, std::string request_id,
                                                  nlohmann::json questions, nlohmann::json selected);

}  // namespace tw::respond
