#include <gtest/gtest.h>

#include "base/json/json.h"
#include "features/bots/login_state.h"
#include "support/capture_stderr.h"
#include "support/testkit.h"

namespace tw::bots {
namespace {

// Keeps the payloads as the text the window receives.
struct TextSink : EventSink {
  std::vector<std::pair<std::string, std::string>> seen;
  void emit(std::string_view name, nlohmann::json payload) override { seen.emplace_back(name, payload.dump()); }
  void emit_text(std::string_view name, std::string payload) override { seen.emplace_back(name, std::move(payload)); }
};

TEST(BotLoginState, PayloadsAndLogLines) {
  TextSink sink;
  ::tw::testing::capture_stderr();
  emit_wechat_login_state(sink, "bot-1", {"wait", std::string("https://qr"), std::nullopt});
  emit_wechat_login_state(sink, "bot-1", {"scaned", std::nullopt, std::nullopt});
  emit_wechat_login_state(sink, "bot-1", {"error", std::nullopt, std::nullopt});
  emit_wechat_login_state(sink, "bot-1", {"error", std::nullopt, std::string("二维码图像内容为空")});
  emit_feishu_login_state(sink, "bot-2", "wait", std::string("https://link"));
  emit_feishu_login_state(sink, "bot-2", "error", std::nullopt, std::string("io error: x"));
  emit_feishu_login_state(sink, "bot-2", "confirmed");
  EXPECT_EQ(::tw::testing::captured_stderr(),
            "[bots] login error (bot bot-1): \n"
            "[bots] login error (bot bot-1): 二维码图像内容为空\n"
            "[feishu] bind error (bot bot-2): io error: x\n");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(sink.seen, (std::vector<P>{
                           {"bot/login/bot-1", R"({"state":"wait","qr":"https://qr"})"},
                           {"bot/login/bot-1", R"({"state":"scaned"})"},
                           {"bot/login/bot-1", R"({"state":"error"})"},
                           {"bot/login/bot-1", R"({"state":"error","message":"二维码图像内容为空"})"},
                           {"bot/login/bot-2", R"({"state":"wait","qr":"https://link"})"},
                           {"bot/login/bot-2", R"({"state":"error","message":"io error: x"})"},
                           {"bot/login/bot-2", R"({"state":"confirmed"})"},
                       }));
  EXPECT_EQ(bot_login_state_json({"error", std::string("q"), std::string("m")}).dump(),
            R"({"state":"error","qr":"q","message":"m"})");
}

TEST(BotLoginState, QrAnswersReadStrictly) {
  EXPECT_EQ(parse_qr_code_resp(R"({"qrcode":"q1","qrcode_img_content":"https://img","ret":0})"),
            (QrCodeResp{"q1", std::string("https://img")}));
  EXPECT_EQ(parse_qr_code_resp(R"({"qrcode":"q1"})"), (QrCodeResp{"q1", std::nullopt}));
  for (const char* bad : {R"({"qrcode_img_content":"x"})", R"({"qrcode":"a","qrcode":"b"})", R"({"qrcode":1})", "",
                          R"({"qrcode":"a"} x)"}) {
    EXPECT_THROW(parse_qr_code_resp(bad), json::Error) << bad;
  }
  EXPECT_EQ(parse_qr_status_resp(
                R"({"status":"confirmed","bot_token":"t","baseurl":"","ilink_bot_id":"b","ilink_user_id":"u","x":[]})"),
            (QrStatusResp{"confirmed", std::string("b"), std::string("u"), std::string("t"), std::string("")}));
  EXPECT_EQ(parse_qr_status_resp(R"({"status":"wait"})"), (QrStatusResp{"wait"}));
  for (const char* bad : {R"({"bot_token":"t"})", R"({"status":"wait","status":"wait"})", R"({"status":null})",
                          R"({"status":"confirmed","bot_token":5})"}) {
    EXPECT_THROW(parse_qr_status_resp(bad), json::Error) << bad;
  }
}

}  // namespace
}  // namespace tw::bots
