#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
  const std::vector<store::ModelProvider> rows = {row("p1", "http://p1:1"), row("own", "http://own:2"),
                                                  row("or", "http://or:3")};
  const std::optional<send::ProxyEnv> global = send::ProxyEnv{"http://global:9", std::nullopt};
  AcpProfile with_row, without_row;
  for (AcpProfile* p : {&with_row, &without_row}) {
    p->model_provider_id = [](const std::optional<std::string>& model) -> std::optional<std::string> {
      if (!model || model->find('/') == std::string::npos) return std::nullopt;
      return model->substr(0, model->find('/'));
    };
  }
  with_row.proxy_fallback_provider = "own";
  struct Case {
    const char* name;
    const AcpProfile* profile;
    std::optional<std::string> model;
    std::optional<std::string> want_url;
  };
  const Case cases[] = {
      {"the named provider's", &with_row, "or/gpt", "http://or:3"},
      {"a model of the agent's own: the profile's row", &with_row, "gpt", "http://own:2"},
      {"an unknown provider: the profile's row", &with_row, "gone/m", "http://own:2"},
      {"no model: the profile's row", &with_row, std::nullopt, "http://own:2"},
      {"a model of the agent's own without a row: global", &without_row, "gpt", "http://global:9"},
      {"no model without a row: global", &without_row, std::nullopt, "http://global:9"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = acp_prompt_proxy_env(rows, *c.profile, c.model, global);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->url, c.want_url);
  }
}

}  // namespace
}  // namespace tw::acp
