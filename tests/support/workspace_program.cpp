#include "support/workspace_program.h"

namespace tw::testing {

using Json = nlohmann::json;

std::unique_ptr<WsClient> connect_as_window(const Program& program) {
  return std::make_unique<WsClient>(program.port(), window_options(program));
}

void WorkspaceProgramTest::start(std::map<std::string, std::string> env) {
  std::filesystem::create_directories(project_);
  program_.emplace(root_.path(), std::vector<std::string>{}, std::move(env));
  ws_ = connect();
  ws_id_ = ok("open_workspace", {{"path", project_.string()}})["id"];
}

Json WorkspaceProgramTest::call(const std::string& cmd, const Json& args) { return ws_->call(cmd, args, call_limit_); }

Json WorkspaceProgramTest::ok(const std::string& cmd, const Json& args) {
  Json r = call(cmd, args);
  EXPECT_TRUE(r.contains("ok")) << cmd << " " << args.dump() << ": " << r.dump();
  return r.value("ok", Json());
}

std::string WorkspaceProgramTest::err(const std::string& cmd, const Json& args) {
  Json r = call(cmd, args);
  EXPECT_TRUE(r.contains("err")) << cmd << " " << args.dump() << ": " << r.dump();
  return r.value("err", std::string());
}

}  // namespace tw::testing
