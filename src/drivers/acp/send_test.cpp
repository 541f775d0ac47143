#include <gtest/gtest.h>

#include "drivers/acp/acp.h"

namespace tw::acp {
namespace {

namespace seg = session::seg;

TEST(AcpSend, PromptBlocks) {
  struct Case {
    const char* name;
    std::vector<session::DisplaySegment> segments;
    Json want;
  };
  const Case cases[] = {
      {"nothing", {}, Json::parse(R"([{"text":"","type":"text"}])")},
      {"empty text only", {seg::Text{""}}, Json::parse(R"([{"text":"","type":"text"}])")},
      {"text, file, text joined untrimmed",
       {seg::Text{" look at "}, seg::File{"/w/a.cpp", "a.cpp", "cpp"}, seg::Text{"please "}},
       Json::parse(R"([{"text":" look at @/w/a.cpp please ","type":"text"}])")},
      {"command, audio, web element",
       {seg::Cmd{"review"}, seg::Audio{"/a.wav", "a.wav", 10, 20, "spoken"}, seg::WebElement{"u", "t", "div", "x", "b"}},
       Json::parse(R"([{"text":"/review spoken[网页元素]","type":"text"}])")},
      {"image splits the text",
       {seg::Text{"before"}, seg::Image{"image/png", "AAAA"}, seg::Text{"after"}},
       Json::parse(R"([{"text":"before","type":"text"},{"data":"AAAA","mimeType":"image/png","type":"image"},
                       {"text":"after","type":"text"}])")},
      {"image alone", {seg::Image{"image/png", "AAAA"}},
       Json::parse(R"([{"data":"AAAA","mimeType":"image/png","type":"image"}])")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acp_prompt_blocks(c.segments), c.want);
  }
}

TEST(AcpSend, ProxyOfTheModelsProvider) {
  auto row = [](std::string id, std::string url) {
    store::ModelProvider p;
    p.id = std::move(id);
    p.proxy_mode = store::ProviderProxyMode::kCustom;
    p.proxy_url = std::move(url);
    return p;
  };
  const std::vector<store::ModelProvider> rows = {row("p1", "http://p1:1"), row("kimi-oauth", "http://oauth:2"),
                                                  row("or", "http://or:3")};
  const std::optional<send::ProxyEnv> global = send::ProxyEnv{"http://global:9", std::nullopt};
  struct Case {
    const char* name;
    store::CliKind family;
    std::optional<std::string> model;
    std::optional<std::string> want_url;
  };
  const Case cases[] = {
      {"kimi provider ref", store::CliKind::kKimi, "provider:p1:m", "http://p1:1"},
      {"kimi built-in falls back to the OAuth row", store::CliKind::kKimi, "kimi-code/k3", "http://oauth:2"},
      {"kimi unknown provider falls back", store::CliKind::kKimi, "provider:gone:m", "http://oauth:2"},
      {"hermes provider before the slash", store::CliKind::kHermes, "or/gpt", "http://or:3"},
      {"hermes own model: global", store::CliKind::kHermes, "gpt", "http://global:9"},
      {"hermes no model: global", store::CliKind::kHermes, std::nullopt, "http://global:9"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = acp_prompt_proxy_env(rows, c.family, c.model, global);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->url, c.want_url);
  }
}

}  // namespace
}  // namespace tw::acp
