#include "dispatch/state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tw::state {
namespace {

struct TextSink : EventSink {
  std::vector<std::pair<std::string, std::string>> seen;
  void emit(std::string_view, nlohmann::json) override { ADD_FAILURE() << "ordered payloads go as text"; }
  void emit_text(std::string_view name, std::string payload) override { seen.emplace_back(name, payload); }
};

TEST(StatusEvents, PayloadsKeepTheirKeyOrderAndNulls) {
  TextSink sink;
  emit_task_status(sink, 42, store::TaskStatus::kIdle);
  BgTaskEvent bg;
  bg.task_id = 7;
  bg.bg_task_id = "b1";
  bg.tool_use_id = "toolu_1";
  bg.kind = "local_bash";
  bg.task_class = "service";
  bg.description = "dev server";
  bg.status = "running";
  emit_bgtask(sink, bg);
  bg.port = 5173;
  bg.name = "vite";
  emit_bgtask(sink, bg);
  ASSERT_EQ(sink.seen.size(), 3u);
  EXPECT_EQ(sink.seen[0].first, "task/status");
  EXPECT_EQ(sink.seen[0].second, R"({"taskId":42,"status":"idle"})");
  EXPECT_EQ(sink.seen[1].first, "bgtask/changed");
  EXPECT_EQ(sink.seen[1].second,
            R"({"taskId":7,"bgTaskId":"b1","toolUseId":"toolu_1","kind":"local_bash","class":"service",)"
            R"("description":"dev server","status":"running","port":null,"summary":null,"outputFile":null,"name":null})");
  EXPECT_NE(sink.seen[2].second.find(R"("port":5173,"summary":null,"outputFile":null,"name":"vite")"), std::string::npos);
}

}  // namespace
}  // namespace tw::state
