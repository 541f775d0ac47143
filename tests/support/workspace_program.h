// A running program on the test's own HOME with one project folder open as a workspace,
// driven over the WebSocket as the window drives it: what the command tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/program.h"
#include "support/ws_client.h"

namespace tw::testing {

// A connection to `program` as its window's page makes one.
std::unique_ptr<WsClient> connect_as_window(const Program& program);

class WorkspaceProgramTest : public ::testing::Test {
 protected:
  // Starts the program under root_ with `env` added, connects and opens project_ (made
  // here). Fixtures prepare the HOME first, then call it from their SetUp.
  void start(std::map<std::string, std::string> env = {});
  std::unique_ptr<WsClient> connect() { return connect_as_window(*program_); }

  nlohmann::json call(const std::string& cmd, const nlohmann::json& args);
  // A call that must succeed, and the error text of one that must fail.
  nlohmann::json ok(const std::string& cmd, const nlohmann::json& args);
  std::string err(const std::string& cmd, const nlohmann::json& args);
  std::filesystem::path home() const { return root_.path() / "home"; }

  std::chrono::milliseconds call_limit_ = std::chrono::seconds(30);
  TempDir root_;
  std::filesystem::path project_ = root_.path() / "project";
  std::optional<Program> program_;
  std::unique_ptr<WsClient> ws_;
  int64_t ws_id_ = 0;
};

}  // namespace tw::testing
