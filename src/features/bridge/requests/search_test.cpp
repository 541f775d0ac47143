#include "features/bridge/requests/search.h"
#include "support/capture_stderr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "agent_config/palette/palette.h"
#include "drivers/claude/palette_scan.h"
#include "drivers/pi/pi.h"
#include "features/bridge/requests/dispatch.h"
#include "features/bridge/test_support.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::bridge {
namespace {

using files::FileHit;
using testing::Device;

FileHit hit(std::string rel) {
  auto slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return FileHit{rel, name, "/root/" + rel};
}

std::vector<std::string> rels(const std::vector<FileHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.rel_path);
  return out;
}

TEST(BridgeSearch, ScoresAndRanking) {
  EXPECT_EQ(score_file_match("mr", hit("doc/mail.rtf")), 29);
  EXPECT_EQ(score_file_match("mr", hit("doc/mr.txt")), 38);
  EXPECT_EQ(score_file_match("ba", hit("abc/x")), std::nullopt);
  // Scalar values, lower-cased on both sides.
  EXPECT_EQ(score_file_match("ü", hit("Ü.md")), 15);

  const std::vector<FileHit> files = {hit("doc/mail.rtf"), hit("zz/mr"), hit("doc/mr.txt"), hit("yy/mr"),
                                      hit("abc/x"), hit("a/b/c/d/e/f/g/h/mr")};
  struct Case {
    const char* name;
    std::string query;
    uint32_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"best first; equal scores by length then bytes", "mr", 10,
       {"yy/mr", "zz/mr", "doc/mr.txt", "a/b/c/d/e/f/g/h/mr", "doc/mail.rtf"}},
      {"white space around the query is trimmed", " \tMR\u3000", 10,
       {"yy/mr", "zz/mr", "doc/mr.txt", "a/b/c/d/e/f/g/h/mr", "doc/mail.rtf"}},
      {"the limit cuts the ranking", "mr", 2, {"yy/mr", "zz/mr"}},
      {"a blank query keeps the scan order", "   ", 3, {"doc/mail.rtf", "zz/mr", "doc/mr.txt"}},
      {"order matters", "ba", 10, {}},
      {"limit 0", "mr", 0, {}},
      {"limit 0 of a blank query", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rels(rank_file_hits(files, c.query, c.limit)), c.want);
  }
  EXPECT_EQ(file_hits_to_device({hit("doc/mr.txt")}).dump(),
            R"({"files":[{"absPath":"/root/doc/mr.txt","name":"mr.txt","relPath":"doc/mr.txt"}]})");
}

TEST(BridgeSearch, TheFileIndexScansARootOncePerThirtySeconds) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::map<std::string, int> scans;
  FileIndex index([&] { return now; },
                  [&](const std::filesystem::path& root) {
                    ++scans[root.string()];
                    return std::vector<FileHit>{hit("f" + std::to_string(scans[root.string()]))};
                  });
  auto first = index.get("/w");
  now += std::chrono::seconds(10);
  auto again = index.get("/w");
  EXPECT_EQ(first.get(), again.get());  // shared, not copied
  EXPECT_EQ(scans["/w"], 1);
  index.get("/other");
  EXPECT_EQ(scans["/other"], 1);
  now += std::chrono::seconds(21);  // 31 s after the first scan
  auto later = index.get("/w");
  EXPECT_EQ(scans["/w"], 2);
  EXPECT_EQ(later->front().rel_path, "f2");
  EXPECT_EQ(first->front().rel_path, "f1");  // an earlier holder keeps its list
}

// The folder palette of the scanner, as the window's default family lists it.
class ScannedFolders final : public palette::FamilyPalette {
 public:
  std::vector<palette::PaletteEntry> commands(const palette::PaletteQuery& q) const override {
    return claude::scan_palette(q.root, palette::ClaudeFamily::kClaude, q.home);
  }
};

// Device requests through the dispatch, with a palette whose sources are fakes.
class BridgeSearchFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    st = testkit::open_state(data.path());
    runner.app().manage(st);
    palette = std::make_shared<palette::PaletteState>();
    palette->sources.families[store::CliKind::kClaude] = std::make_shared<ScannedFolders>();
    palette::ProcessPaletteSources pi;
    pi.builtins = [] {
      palette::PaletteEntry e;
      e.id = "builtin:compact";
      e.name = "compact";
      e.description = "Summarize";
      e.source = palette::PaletteSource::kBuiltin;
      return std::vector<palette::PaletteEntry>{e};
    };
    pi.parse_answer = [](const Json& data) {
      std::vector<palette::PaletteEntry> out;
      for (const auto& c : data["commands"]) {
        palette::PaletteEntry e;
        e.name = c["name"];
        e.source = palette::PaletteSource::kUser;
        e.kind = palette::PaletteKind::kCommand;
        e.arg_hint = "<x>";
        out.push_back(e);
      }
      return out;
    };
    pi.ask_process = [this](int64_t task_id) -> boost::asio::awaitable<std::optional<Json>> {
      ++asked;
      if (task_id != running_pi_task) co_return std::nullopt;
      co_return Json{{"commands", Json::array({{{"name", "live"}}})}};
    };
    pi.probe = [this](std::filesystem::path) -> boost::asio::awaitable<std::vector<palette::PaletteEntry>> {
      ++probes;
      throw AppError::invalid("Pi 命令探针 20 秒内未返回");
      co_return std::vector<palette::PaletteEntry>{};
    };
    palette->sources.families[store::CliKind::kPi] = std::make_shared<palette::ProcessPalette>(std::move(pi));
    runner.app().manage(palette);
    driver::registry(runner.app()).add(store::CliKind::kPi, std::make_shared<pi::PiAgent>());

    root = data.path() / "ws";
    std::filesystem::create_directories(root / "doc");
    std::ofstream(root / "doc" / "mr.txt") << "x";
    std::ofstream(root / "doc" / "mail.rtf") << "x";
    std::filesystem::create_directories(root / ".claude" / "commands");
    std::ofstream(root / ".claude" / "commands" / "review.md") << "---\ndescription: Review it\n---\nbody";
    {
      auto c = st->db->lock();
      ws = store::upsert_workspace(*c, "w", root.string(), false).id;
    }
    BridgeManager::Options o;
    o.store = st->db;
    o.start_transport = [this](TransportConfig c) { transport = std::move(c); };
    mgr = BridgeManager::create(std::move(o));
    install_request_dispatch(*mgr, &runner.app());
    store::set_bridge_relay(*st->db->lock(), "ws://relay.test", "tok");
    mgr->restart_relay();
    mgr->on_envelope(dev.pair(mgr->begin_pairing_session()));
    while (transport->queue->pop()) {
    }
  }
  Json ask(const std::string& request) {
    mgr->on_envelope(dev.next(request));
    std::optional<Json> got;
    testkit::eventually(
        [&] {
          while (auto f = transport->queue->pop()) {
            auto* e = std::get_if<Envelope>(&*f);
            if (e && e->kind == EnvelopeKind::kData && e->seq > 0) got = Json::parse(dev.open(*e).value());
          }
          return got.has_value();
        },
        std::chrono::seconds(10));
    return got.value_or(Json());
  }
  int64_t task(store::CliKind kind) {
    return store::insert_task(*st->db->lock(), ws, "t", store::Model::kOpus, store::Effort::kHigh,
                              store::PermissionMode::kDefault, kind, std::nullopt, std::nullopt)
        .id;
  }
  std::vector<std::string> names(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& c : reply["data"]["commands"]) out.push_back(c["name"]);
    return out;
  }

  testkit::TempDir data{"tw-bridge-search"};
  testkit::RecordingSink sink;
  testkit::CommandRunner runner{sink};
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<palette::PaletteState> palette;
  std::shared_ptr<BridgeManager> mgr;
  std::optional<TransportConfig> transport;
  Device dev{"dev"};
  std::filesystem::path root;
  int64_t ws = 0;
  int64_t running_pi_task = -1;
  std::atomic<int> asked{0}, probes{0};
};

TEST_F(BridgeSearchFlow, SearchesAWorkspacesFiles) {
  Json r = ask(R"({"t":"search_files","request_id":"s1","workspace_id":)" + std::to_string(ws) +
               R"(,"query":" mr ","limit":5})");
  EXPECT_EQ(r["requestId"], "s1");
  EXPECT_EQ(r["ok"], true);
  ASSERT_EQ(r["data"]["files"].size(), 3u) << r.dump();
  EXPECT_EQ(r["data"]["files"][0], (Json{{"absPath", (root / "doc" / "mr.txt").string()}, {"name", "mr.txt"},
                                         {"relPath", "doc/mr.txt"}}));
  EXPECT_EQ(r["data"]["files"][1]["relPath"], "doc/mail.rtf");
  EXPECT_EQ(r["data"]["files"][2]["relPath"], ".claude/commands/review.md");

  Json none = ask(R"({"t":"search_files","request_id":"s2","workspace_id":987654,"query":"mr","limit":5})");
  EXPECT_EQ(none["ok"], true);
  EXPECT_EQ(none["data"], (Json{{"files", Json::array()}}));
}

TEST_F(BridgeSearchFlow, ListsTheFamilysCommands) {
  // "pi" by name is not a family here: Claude Code's palette, with the project's command.
  Json r = ask(R"({"t":"list_commands","request_id":"c1","workspace_id":)" + std::to_string(ws) + R"(,"cli_kind":"pi"})");
  EXPECT_EQ(r["ok"], true);
  bool review = false;
  for (const auto& c : r["data"]["commands"]) {
    if (c["name"] == "review") {
      review = true;
      EXPECT_EQ(c["description"], "Review it");
      EXPECT_EQ(c["source"], "project");
      EXPECT_FALSE(c.contains("argHint"));
      EXPECT_FALSE(c.contains("id"));
    }
  }
  EXPECT_TRUE(review) << r.dump();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(probes, 0);

  // A Pi task whose process runs answers for itself; the probe is not started.
  running_pi_task = task(store::CliKind::kPi);
  Json live = ask(R"({"t":"list_commands","request_id":"c2","workspace_id":)" + std::to_string(ws) + R"(,"task_id":)" +
                  std::to_string(running_pi_task) + "}");
  EXPECT_EQ(names(live), std::vector<std::string>{"live"});
  EXPECT_EQ(live["data"]["commands"][0], (Json{{"argHint", "<x>"}, {"description", ""}, {"kind", "command"},
                                               {"name", "live"}, {"source", "user"}}));
  EXPECT_EQ(probes, 0);

  // Without a running process the probe runs; its failure gives the built-in rows.
  int64_t idle = task(store::CliKind::kPi);
  ::tw::testing::capture_stderr();
  Json fallback = ask(R"({"t":"list_commands","request_id":"c3","workspace_id":)" + std::to_string(ws) +
                      R"(,"task_id":)" + std::to_string(idle) + "}");
  std::string log = ::tw::testing::captured_stderr();
  EXPECT_EQ(fallback["ok"], true);
  EXPECT_EQ(names(fallback), std::vector<std::string>{"compact"});
  EXPECT_EQ(probes, 1);
  EXPECT_NE(log.find("[remote bridge] Pi command discovery failed: Pi 命令探针 20 秒内未返回"), std::string::npos) << log;
}

TEST(BridgeSearch, PaletteFamilyResolution) {
  testkit::TempDir data{"tw-bridge-family"};
  auto st = testkit::open_state(data.path());
  auto c = st->db->lock();
  int64_t ws = store::upsert_workspace(*c, "w", "/tmp/w", false).id;
  int64_t pi = store::insert_task(*c, ws, "t", store::Model::kOpus, store::Effort::kHigh, store::PermissionMode::kDefault,
                                  store::CliKind::kPi, std::nullopt, std::nullopt)
                   .id;
  struct Case {
    std::optional<int64_t> task;
    std::optional<std::string> text;
    store::CliKind want;
  } cases[] = {
      {pi, "codex", store::CliKind::kPi},
      {424242, "codex", store::CliKind::kCodex},
      {std::nullopt, "opencode", store::CliKind::kOpencode},
      {std::nullopt, "kimi", store::CliKind::kKimi},
      {std::nullopt, "qoder", store::CliKind::kQoder},
      {std::nullopt, "pi", store::CliKind::kClaude},
      {std::nullopt, "hermes", store::CliKind::kClaude},
      {std::nullopt, "Codex", store::CliKind::kClaude},
      {std::nullopt, std::nullopt, store::CliKind::kClaude},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text.value_or("(none)"));
    EXPECT_EQ(resolve_palette_cli_kind(*c, k.task, k.text), k.want);
  }
}

}  // namespace
}  // namespace tw::bridge
