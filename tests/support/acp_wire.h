// The ACP traffic that the recording wrappers of tests/fakes/acp keep (TW_ACP_WIRE), held
// against the ACP SDK's own schema.json (@agentclientprotocol/sdk, which the pinned
// claude-code-acp brings along with ajv) by tests/support/acp_schema_check.mjs. Header only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fake_model.h"
#include "support/testkit.h"

namespace tw::testing {

struct AcpSchemaCheck {
  bool ran = false;    // false: node, ajv or the schema is missing here
  bool valid = false;  // every message the program sent validates
  std::string report;  // the checker's lines: one per failure, "checked <n>" last
};

inline AcpSchemaCheck check_acp_wire(const std::filesystem::path& wire_dir) {
  namespace fs = std::filesystem;
  const fs::path modules = testkit::peers_dir() / "node_modules";
  const fs::path ajv = modules / "ajv" / "dist" / "2020.js";
  const fs::path schema = modules / "@agentclientprotocol" / "sdk" / "schema" / "schema.json";
  const fs::path script = fs::path(TW_SOURCE_DIR) / "tests" / "support" / "acp_schema_check.mjs";
  AcpSchemaCheck out;
  if (!fs::exists("/usr/bin/node") || !fs::exists(ajv) || !fs::exists(schema)) return out;
  const fs::path report = wire_dir.parent_path() / "acp-schema-report.txt";
  // The folders are the test's own temporary ones: no quote in them.
  const std::string cmd = "timeout 120 /usr/bin/node '" + script.string() + "' '" + ajv.string() + "' '" +
                          schema.string() + "' '" + wire_dir.string() + "' > '" + report.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  out.ran = true;
  out.valid = status == 0;
  out.report = testkit::read_file(report);
  return out;
}

}  // namespace tw::testing
