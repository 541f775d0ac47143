#include <gtest/gtest.h>

#include "drivers/kimi/kimi.h"
#include "support/testkit.h"

namespace tw::kimi {
namespace {

namespace fs = std::filesystem;

std::string record(const std::string& usage) { return R"({"type":"usage.record","usage":)" + usage + "}"; }

TEST(KimiUsage, LastRecordFromTheEnd) {
  session::Usage first{1, 2, 3, 4, std::nullopt};
  session::Usage zeros_for_bad{5, 0, 0, 9, std::nullopt};
  const std::string filler = std::string(70 * 1024, 'x');  // one line longer than a read block
  struct Case {
    const char* name;
    std::string text;
    std::optional<session::Usage> want;
  };
  const Case cases[] = {
      {"two records: the later", record(R"({"inputOther":9,"output":9})") + "\n" +
                                     record(R"({"inputOther":1,"inputCacheCreation":2,"inputCacheRead":3,"output":4})") + "\n",
       first},
      {"bad numbers count 0", record(R"({"inputOther":5,"inputCacheRead":1.5,"inputCacheCreation":-3,"output":9})") + "\r\n",
       zeros_for_bad},
      {"last line cut mid-way",
       record(R"({"inputOther":1,"inputCacheCreation":2,"inputCacheRead":3,"output":4})") + "\n" + R"({"type":"usage.rec)",
       first},
      {"no record", "{\"type\":\"turn.prompt\"}\nnot json\n", std::nullopt},
      {"usage missing", R"({"type":"usage.record"})" "\n", session::Usage{}},
      {"record before a long line", record(R"({"inputOther":1,"inputCacheCreation":2,"inputCacheRead":3,"output":4})") +
                                        "\n{\"t\":\"" + filler + "\"}\n" + filler + "\n",
       first},
      {"record inside text is not a record", R"({"type":"x","text":"usage.record"})" "\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  testkit::TempDir tmp;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_kimi_usage_in(c.text), c.want);
    fs::path dir = tmp.path() / c.name;
    testkit::write_file(dir / "agents" / "main" / "wire.jsonl", c.text);
    EXPECT_EQ(read_last_kimi_usage(dir), c.want);
  }
  EXPECT_EQ(read_last_kimi_usage(tmp.path() / "missing"), std::nullopt);
}

TEST(KimiUsage, BlockBoundariesDoNotCutRecords) {
  // A record placed at every offset around the 64 KiB block edges is still found.
  testkit::TempDir tmp;
  const std::string rec = record(R"({"inputOther":7,"output":8})");
  for (size_t pad : {65536u - 10u, 65536u - 1u, 65536u, 65536u + 1u, 131072u - 40u}) {
    SCOPED_TRACE(pad);
    std::string text = std::string(pad, 'a') + "\n" + rec + "\n" + std::string(65536 - (pad % 65536) + 3, 'b') + "\n";
    testkit::write_file(tmp.path() / "agents" / "main" / "wire.jsonl", text);
    auto got = read_last_kimi_usage(tmp.path());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->input_tokens, 7u);
    EXPECT_EQ(got->output_tokens, 8u);
  }
}

}  // namespace
}  // namespace tw::kimi
