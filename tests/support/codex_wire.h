// The pinned Codex's own schema as the judge of what a test wrote to it (header only):
// tests/peers/codex_wire.py stands in for the codex executable and records the JSON-RPC
// link of every app-server, and tests/peers/check_codex_wire.mjs holds those records
// against `codex app-server generate-json-schema` of that same CLI, with ajv.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/fake_model.h"

namespace tw::testkit {

// The pinned codex of tests/peers; empty when scripts/setup has not installed it.
inline std::filesystem::path pinned_codex() {
  std::filesystem::path cli = peers_dir() / "node_modules" / ".bin" / "codex";
  return std::filesystem::exists(cli) ? cli : std::filesystem::path();
}

// What keeps the check from running, or empty when it can: the pinned codex, ajv (a
// dependency of tests/peers) and node on PATH.
inline std::string codex_wire_missing() {
  if (pinned_codex().empty() || !std::filesystem::exists(peers_dir() / "node_modules" / "ajv"))
    return "tests/peers/node_modules is missing (run scripts/setup)";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && ::access((std::filesystem::path(dir) / "node").c_str(), X_OK) == 0) return {};
    at = end + 1;
  }
  return "node is not on PATH";
}

// The executable a test names as its Codex to have the link recorded; it reads the file
// to record to from TW_CODEX_WIRE.
inline std::filesystem::path codex_wire_recorder() { return peers_dir() / "codex_wire.py"; }

struct WireCheck {
  bool ok = false;
  std::string report;  // one line per fault, then the count
};

inline WireCheck check_codex_wire(const std::vector<std::filesystem::path>& wires) {
  platform::SpawnOptions s;
  s.program = "node";
  s.args = {(peers_dir() / "check_codex_wire.mjs").string(), pinned_codex().string()};
  for (const auto& w : wires) s.args.push_back(w.string());
  s.err = platform::Stdio::kPipe;
  auto out = platform::run_to_completion(s, std::chrono::seconds(60));
  return WireCheck{out.status.success(), out.out + out.err};
}

}  // namespace tw::testkit
