// DeepSeek Harness behind the driver interface. Included through dsh.h.
#pragma once

#include <memory>

#include "drivers/driver/driver.h"

namespace tw::dsh {

// The answers go to the shared dsh web server under the prompt's rpcId.
class DshAgent : public driver::AgentDriver {
 public:
  boost::asio::awaitable<void> answer_permission(dispatch::App& app, driver::TaskRef task,
                                                 driver::PermissionAnswer answer) override;
  boost::asio::awaitable<void> answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                               nlohmann::json questions, nlohmann::json answers) override;
  boost::asio::awaitable<void> discuss_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                                nlohmann::json questions, nlohmann::json selected) override;
};

}  // namespace tw::dsh
