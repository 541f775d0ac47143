// Every request the pinned Codex can send that the program does not put to the user is
// refused in the shape that method's own answer schema gives, checked against the schema
// the CLI writes for itself. The methods come from that schema too, so a request a newer
// pin adds is checked the day it is pinned.
#include <gtest/gtest.h>

#include <fstream>

#include "drivers/codex/codex.h"
#include "support/codex_wire.h"
#include "support/testkit.h"

namespace tw::codex {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<std::string> server_request_methods(const fs::path& schema_dir) {
  std::vector<std::string> out;
  Json schema = Json::parse(testkit::read_file(schema_dir / "ServerRequest.json"));
  for (const auto& variant : schema["oneOf"]) out.push_back(variant["properties"]["method"]["enum"][0]);
  return out;
}

TEST(CodexRefusals, EveryServerRequestOfThePinnedCliIsRefusedInItsOwnShape) {
  if (auto missing = testkit::codex_wire_missing(); !missing.empty()) GTEST_SKIP() << missing;
  testkit::TempDir dir("tw-codex-refusals");
  platform::SpawnOptions gen;
  gen.program = testkit::pinned_codex().string();
  gen.args = {"app-server", "generate-json-schema", "--experimental", "--out", (dir.path() / "schema").string()};
  ASSERT_TRUE(platform::run_to_completion(gen, std::chrono::seconds(60)).status.success());
  std::vector<std::string> methods = server_request_methods(dir.path() / "schema");
  ASSERT_GE(methods.size(), 10u);

  // A recorded link: each request as the server would send it, then the refusal.
  std::ofstream wire(dir.path() / "wire.jsonl");
  wire << Json{{"pid", 1}, {"argv", {"app-server"}}}.dump() << "\n";
  auto record = [&](const char* way, const std::string& line) {
    wire << Json{{"pid", 1}, {"dir", way}, {"line", line}}.dump() << "\n";
  };
  methods.push_back("some/futureRequest");
  int64_t id = 0;
  for (const auto& method : methods) {
    SCOPED_TRACE(method);
    record("in", Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", Json::object()}}.dump());
    CodexRefusal refusal = codex_refusal(method);
    record("out", codex_refusal_line(id, refusal));
    // Only what has no answer that says no gets an error: a token refresh, an attestation
    // and what the schema does not know.
    const bool no_refusal_shape = method == "account/chatgptAuthTokens/refresh" || method == "attestation/generate" ||
                                  method == "some/futureRequest";
    EXPECT_EQ(refusal.error.has_value(), no_refusal_shape);
    ++id;
  }
  wire.close();
  auto checked = testkit::check_codex_wire({dir.path() / "wire.jsonl"});
  EXPECT_TRUE(checked.ok) << checked.report;
  EXPECT_NE(checked.report.find("checked " + std::to_string(methods.size()) + " messages, 0 faults"), std::string::npos)
      << checked.report;
}

}  // namespace
}  // namespace tw::codex
