#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "drivers/pi/pi.h"

namespace tw::pi {
namespace {

std::string describe(const std::vector<PiLine>& lines) {
  std::string out;
  for (auto& l : lines) {
    if (auto* j = std::get_if<nlohmann::json>(&l))
      out += "J" + j->dump() + ";";
    else
      out += "E[" + std::get<PiLineError>(l).line + "];";
  }
  return out;
}

TEST(PiLineDecoder, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;  // after all chunks
  };
  std::vector<Case> cases = {
      {"one line", {"{\"a\":1}\n"}, "J{\"a\":1};"},
      {"crlf like lf", {"{\"a\":1}\r\n"}, "J{\"a\":1};"},
      {"split across chunks", {"{\"a\"", ":1}\n{\"b\":2}", "\n"}, "J{\"a\":1};J{\"b\":2};"},
      {"empty line fails", {"\n"}, "E[];"},
      {"non json line", {"nope\n"}, "E[nope];"},
      {"non-UTF-8 replaced", {"\xff\xfe x\n"}, "E[\xEF\xBF\xBD\xEF\xBF\xBD x];"},
      {"a number is a value", {"7\n"}, "J7;"},
      {"unterminated kept", {"{\"a\":1}"}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PiLineDecoder d;
    std::string got;
    for (auto& ch : c.chunks) got += describe(d.push(ch));
    EXPECT_EQ(got, c.want);
  }
}

TEST(PiLineDecoder, Limits) {
  struct Case {
    const char* name;
    std::string chunk;
    bool fails;
  };
  const size_t limit = 16;
  std::vector<Case> cases = {
      {"line at the limit", std::string(limit, '1') + "\n", false},
      {"line over the limit", std::string(limit + 1, '1') + "\n", true},
      {"unterminated rest over the limit", std::string(limit + 1, '1'), true},
      {"unterminated rest at the limit", std::string(limit, '1'), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PiLineDecoder d(limit);
    if (c.fails) {
      try {
        d.push(c.chunk);
        ADD_FAILURE() << "no limit error";
      } catch (const AppError& e) {
        EXPECT_EQ(e.text(), "Pi RPC 单行超过 16 字节");
      }
      // The buffer was emptied: the decoder goes on with the next line.
      EXPECT_EQ(describe(d.push("1\n")), "J1;");
    } else {
      EXPECT_NO_THROW(d.push(c.chunk));
    }
  }
  // The real limit text names 16777216.
  PiLineDecoder big;
  try {
    big.push(std::string(kMaxLineBytes + 1, 'x'));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "Pi RPC 单行超过 16777216 字节");
  }
}

TEST(PiRpcLine, KeysInByteOrder) {
  nlohmann::json prompt;
  prompt["type"] = "prompt";
  prompt["message"] = "hi";
  prompt["images"] = nlohmann::json::array();
  prompt["id"] = "tw-1";
  EXPECT_EQ(pi_rpc_line(prompt), R"({"id":"tw-1","images":[],"message":"hi","type":"prompt"})"
                                 "\n");
  EXPECT_EQ(pi_rpc_line(pi_automatic_ui_answer("u", UiKind::kPermission)),
            R"({"confirmed":false,"id":"u","type":"extension_ui_response"})"
            "\n");
  EXPECT_EQ(pi_rpc_line(pi_automatic_ui_answer("u", UiKind::kQuestion)),
            R"({"cancelled":true,"id":"u","type":"extension_ui_response"})"
            "\n");
}

TEST(CheckPiBridgeHandshake, Table) {
  struct Case {
    const char* name;
    BridgeReport report;
    std::optional<std::string> want;
  };
  std::vector<std::string> all = {"permissions", "ask_user_question", "tarnwheel-provider"};
  std::vector<Case> cases = {
      {"good", {"tarnwheel.pi.bridge", 1, "9.9", all}, std::nullopt},
      {"extra capability", {"tarnwheel.pi.bridge", 1, "0.2.0", {"x", "permissions", "ask_user_question", "tarnwheel-provider"}}, std::nullopt},
      {"protocol", {"other", 1, "0.2.0", all}, "未知 Bridge protocol: other"},
      {"version 2", {"tarnwheel.pi.bridge", 2, "0.2.0", all}, "Bridge protocol version 不兼容: expected 1, got 2"},
      {"no provider capability", {"tarnwheel.pi.bridge", 1, "0.2.0", {"permissions", "ask_user_question"}},
       "Bridge 缺少 capability: tarnwheel-provider"},
      {"first missing named", {"tarnwheel.pi.bridge", 1, "0.2.0", {}}, "Bridge 缺少 capability: permissions"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_pi_bridge_handshake(c.report), c.want);
  }
}

}  // namespace
}  // namespace tw::pi

namespace tw::pi {
namespace {

TEST(DeployPiManagedBridge, IdempotentAndRepairs) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-pi-bridge-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto path = deploy_pi_managed_bridge(dir);
  EXPECT_EQ(path, dir / "managed" / "pi" / "tarnwheel-pi-bridge.ts");
  auto mtime = std::filesystem::last_write_time(path);
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, pi_bridge_source());
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  EXPECT_EQ(text.find("__TARNWHEL_PI_BRIDGE_HANDSHAKE_V1__") != std::string::npos, true);
  // Unchanged: not rewritten. Changed by someone: put back.
  EXPECT_EQ(deploy_pi_managed_bridge(dir), path);
  EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
  { std::ofstream(path) << "tampered"; }
  deploy_pi_managed_bridge(dir);
  std::ifstream again(path, std::ios::binary);
  std::string restored((std::istreambuf_iterator<char>(again)), {});
  EXPECT_EQ(restored, pi_bridge_source());
  std::filesystem::remove_all(dir);
}

// The extension's folders are the user's alone even when the program runs under umask 000.
TEST(DeployPiManagedBridge, FoldersPrivateUnderAnyUmask) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-pi-bridge-umask-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const mode_t mask = ::umask(0);
  deploy_pi_managed_bridge(dir);
  ::umask(mask);
  for (const auto& folder : {dir / "managed", dir / "managed" / "pi"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::pi
