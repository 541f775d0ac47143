// A generated Claude Code transcript shaped like a long working session, shared by the
// benchmarks that load one (in process and over the wire).
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "session/display_event.h"

namespace tw::bench {

inline std::string ascii_block(std::mt19937& rng, size_t size) {
  static const char kWords[][10] = {"int ", "return ", "value", " = ", "foo", "(bar)", ";\n", "  ", "// ", "中文"};
  std::string out;
  while (out.size() < size) out += kWords[rng() % 10];
  return out;
}

// A quoted JSON string of `s`.
inline std::string json_quoted(const std::string& s) {
  std::string v = tw::session::serialize_display_event(tw::session::ev::Unknown{s});
  // {"kind":"unknown","raw":<string>}
  return v.substr(24, v.size() - 25);
}

// Lines shaped like a real session: metadata on every line, tool results with file
// contents (often repeated in toolUseResult), thinking, sub-agent launches.
inline void generate(const std::filesystem::path& path, size_t target_bytes) {
  std::mt19937 rng(7);
  std::ofstream out(path, std::ios::binary);
  size_t written = 0;
  size_t turn = 0;
  auto meta = [&](const char* type, const std::string& prompt) {
    return std::string(R"({"parentUuid":"6f1c2a4e-1b7d-4c55-9a0e-)") + std::to_string(written) +
           R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project","sessionId":"0b0e8a52-2f0e-4d2e-8c3a-1d2b3c4d5e6f","version":"2.0.14","gitBranch":"main","type":")" +
           type + R"(","promptId":")" + prompt + R"(","uuid":"a1b2c3d4-)" + std::to_string(written) +
           R"(","timestamp":"2025-03-0)" + std::to_string(1 + turn % 9) + R"(T10:11:12.345Z",)";
  };
  while (written < target_bytes) {
    std::string prompt = "p" + std::to_string(turn);
    std::string lines;
    lines += meta("user", prompt) + R"("message":{"role":"user","content":)" +
             json_quoted("Please look at src/file" + std::to_string(turn) + ".cpp and fix the bug " + ascii_block(rng, 200)) +
             "}}\n";
    for (int step = 0; step < 4; ++step) {
      std::string id = "toolu_" + std::to_string(turn) + "_" + std::to_string(step);
      lines += meta("assistant", prompt) +
               R"("message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4","content":[{"type":"thinking","thinking":)" +
               json_quoted(ascii_block(rng, 300)) + R"(,"signature":"EuYBCkQYAiJA"},{"type":"text","text":)" +
               json_quoted(ascii_block(rng, 150)) + R"(},{"type":"tool_use","id":")" + id +
               R"(","name":"Read","input":{"file_path":"/home/dev/project/src/file.cpp","limit":400}}],"stop_reason":null,"usage":{"input_tokens":12,"cache_creation_input_tokens":345,"cache_read_input_tokens":67890,"output_tokens":321}},"requestId":"req_011"})" +
               "\n";
      std::string body = ascii_block(rng, 2000 + rng() % 6000);
      lines += meta("user", prompt) + R"("message":{"role":"user","content":[{"tool_use_id":")" + id +
               R"(","type":"tool_result","content":)" + json_quoted(body) + R"(}]},"toolUseResult":{"type":"text","file":{"filePath":"/home/dev/project/src/file.cpp","content":)" +
               json_quoted(body) + R"(,"numLines":120,"startLine":1,"totalLines":120}}})" + "\n";
    }
    lines += meta("assistant", prompt) +
             R"("message":{"role":"assistant","content":[{"type":"text","text":"Done."}],"usage":{"input_tokens":1,"output_tokens":2}}})" +
             "\n";
    out << lines;
    written += lines.size();
    ++turn;
  }
}

}  // namespace tw::bench
