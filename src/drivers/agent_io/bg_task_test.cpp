#include <gtest/gtest.h>

#include "drivers/agent_io/bg_task.h"

namespace tw::agent_io {
namespace {

TEST(BgTask, Classification) {
  struct Case {
    const char* kind;
    const char* description;
    BgTaskClass cls;
    std::optional<uint16_t> port;
  };
  const auto S = BgTaskClass::kService;
  const auto T = BgTaskClass::kTask;
  const Case cases[] = {
      {"local_bash", "npm run dev", S, {}},
      {"local_bash", "vite --port 5173", S, 5173},
      {"local_bash", "next dev -p 3000", S, 3000},
      {"local_bash", "serve :8080", S, 8080},
      {"local_bash", "app --port=4000", S, 4000},
      {"local_bash", "app -p +80", S, 80},
      {"local_bash", "tool -m http.server 8000", S, {}},
      {"local_bash", "docker run -p 8080:80 web", T, {}},
      {"local_bash", "npm run DEV", S, {}},
      {"local_bash", "app --PORT 3000", T, {}},
      {"local_bash", "app --port", T, {}},
      {"local_bash", "app --port=", T, {}},
      {"local_bash", "app -p 70000", T, {}},
      {"local_bash", "app -p -1", T, {}},
      {"local_bash", "echo start", S, {}},
      {"local_bash", "pnpm run build:watch", S, {}},
      {"local_bash", "pytest -q", T, {}},
      {"local_bash", "tail -f app.log", T, {}},
      {"local_bash", "python\xE3\x80\x80-p\xC2\xA0" "9000", S, 9000},
      {"local_agent", "npm run dev --port 3000", T, {}},
      {"local_workflow", "npm run dev --port 3000", T, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.description);
    auto [cls, port] = classify_bg_task(c.kind, c.description);
    EXPECT_EQ(cls, c.cls);
    EXPECT_EQ(port, c.port);
  }
}

}  // namespace
}  // namespace tw::agent_io
