#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "drivers/opencode/opencode.h"
#include "support/testkit.h"

namespace tw::opencode {
namespace {

using testkit::TempDir;

const char* kFakeOpencode = TW_PEERS_DIR "/../fakes/opencode/opencode";

// An io_context on two threads for the pool, a store with one provider, and the fake
// `opencode` configured as the OpenCode executable.
struct PoolFixture {
  TempDir tmp{"tw-oc-pool"};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<state::AppState> state = testkit::open_state(tmp / "data");
  std::shared_ptr<OpencodePool> pool;
  fs::path log = tmp / "fake.log";
  std::string provider_id;

  explicit PoolFixture(std::map<std::string, std::string> extra_env = {},
                       std::chrono::milliseconds read_linger = std::chrono::seconds(60)) {
    {
      auto c = state->db->lock();
      store::set_cli_path(*c, store::CliKind::kOpencode, std::string(kFakeOpencode));
      auto p = store::create_model_provider(*c, "Fake");
      provider_id = p.id;
      store::ModelProviderEdit edit{.id = p.id, .name = "Fake", .openai_base_url = "http://127.0.0.1:9/v1",
                                    .api_key = "sk-secret", .models = {"fake-model"}};
      store::update_model_provider(*c, edit);
      store::set_model_provider_enabled(*c, p.id, true);
    }
    OpencodeServices services{.store = *state->db, .data_dir = tmp / "data"};
    services.base_env = [this, extra_env] {
      auto env = platform::Environment::current();
      env.set("FAKE_OPENCODE_LOG", log.string());
      for (const auto& [k, v] : extra_env) env.set(k, v);
      return env;
    };
    services.ready_timeout = std::chrono::seconds(5);
    services.read_linger = read_linger;
    pool = std::make_shared<OpencodePool>(io.get_executor(), services);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~PoolFixture() {
    asio::co_spawn(io, pool->stop_all(), asio::use_future).get();
    work.reset();
    pool.reset();
    for (auto& t : threads) t.join();
  }
  template <class F>
  auto run(F body) {
    return asio::co_spawn(io, body(), asio::use_future).get();
  }
  OpencodeEndpoint ensure(const std::string& cwd, std::vector<store::EnvVar> env = {},
                          std::optional<ProxyEnv> proxy = std::nullopt, ServerUse use = ServerUse::kTurn) {
    return run([&]() -> asio::awaitable<OpencodeEndpoint> {
      co_return co_await pool->ensure_opencode_server(cwd, env, proxy, use);
    });
  }
  OpencodeEndpoint ensure_to_read(const std::string& cwd) { return ensure(cwd, {}, std::nullopt, ServerUse::kRead); }
  std::vector<testkit::Json> starts() {
    std::vector<testkit::Json> out;
    for (auto& l : testkit::read_jsonl(log)) {
      if (l.contains("start")) out.push_back(l);
    }
    return out;
  }
};

TEST(OpencodeDirKey, KeepsCaseAndDropsTrailingSlashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/x/App/", "/x/App"}, {"/x/app", "/x/app"}, {"C:\\Work\\Proj\\", "C:/Work/Proj"}, {"/", "/"}, {"//", "/"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(opencode_dir_key(c.in), c.want);
  }
  EXPECT_NE(opencode_db_path("/d", "/x/App"), opencode_db_path("/d", "/x/app"));
  EXPECT_EQ(opencode_db_path("/d", "/x").parent_path(), fs::path("/d/opencode/dbs"));
  EXPECT_EQ(opencode_db_path("/d", "/x").filename().string().size(), 64u + 3u);
  EXPECT_EQ(opencode_serve_args(4096), (std::vector<std::string>{"serve", "--port", "4096", "--hostname", "127.0.0.1"}));
}

TEST(OpencodeConfig, ProvidersFingerprintAndManagedFile) {
  store::ModelProvider ok{.id = "p1", .kind = store::ModelProviderKind::kCustom, .name = "One",
                          .openai_base_url = "http://h/v1", .api_key = "k", .models = {"m1", "  "}, .enabled = true};
  auto oauth = ok;
  oauth.id = "o", oauth.kind = store::ModelProviderKind::kOauth;
  auto off = ok;
  off.id = "off", off.enabled = false;
  auto nokey = ok;
  nokey.id = "nokey", nokey.api_key = "  ";
  auto nourl = ok;
  nourl.id = "nourl", nourl.openai_base_url = "";
  auto config = build_opencode_provider_config({ok, oauth, off, nokey, nourl});
  ASSERT_EQ(config["provider"].size(), 1u);
  EXPECT_EQ(config["provider"]["p1"]["options"], (nlohmann::json{{"apiKey", "k"}, {"baseURL", "http://h/v1"}}));
  EXPECT_EQ(config["provider"]["p1"]["models"].size(), 1u);
  EXPECT_EQ(config["provider"]["p1"]["models"]["m1"]["variants"]["xhigh"], (nlohmann::json{{"reasoningEffort", "xhigh"}}));
  EXPECT_EQ(config["provider"]["p1"]["npm"], "@ai-sdk/openai-compatible");

  auto fp = config_fingerprint(config);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp, config_fingerprint(nlohmann::json::parse(config.dump())));
  auto changed = ok;
  changed.api_key = "k2";
  EXPECT_NE(fp, config_fingerprint(build_opencode_provider_config({changed})));
  // The SHA-256 of "{}".
  EXPECT_EQ(config_fingerprint(nlohmann::json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

  TempDir tmp("tw-oc-cfg");
  testkit::write_file(tmp / "opencode/opencode.json",
                      R"({"mcp":{"s":{"type":"local"}},"permission":{"skill":{"pdf":"deny"}},"handEdited":1})");
  with_opencode_mcp(config, opencode_mcp_section(tmp.path()));
  with_opencode_permission(config, read_managed_permission(tmp.path()));
  write_opencode_json(tmp.path(), config);
  auto written = nlohmann::json::parse(testkit::read_file(tmp / "opencode/opencode.json"));
  EXPECT_FALSE(written.contains("handEdited"));
  EXPECT_EQ(written["mcp"]["s"]["type"], "local");
  EXPECT_EQ(written["permission"]["skill"]["pdf"], "deny");
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "opencode/opencode.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "opencode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto empty_perm = build_opencode_provider_config({});
  with_opencode_permission(empty_perm, nlohmann::json::object());
  EXPECT_FALSE(empty_perm.contains("permission"));
}

TEST(OpencodeConfig, SkillSwitchAndManagedFileReader) {
  TempDir tmp("tw-oc-skill");
  auto file = tmp / "opencode/opencode.json";
  set_opencode_skill_enabled(tmp.path(), "pdf", false);
  EXPECT_EQ(read_opencode_json(tmp.path()), nlohmann::json::parse(R"({"permission":{"skill":{"pdf":"deny"}}})"));
  auto skills = collect_opencode_skills(tmp.path(), tmp / "home", std::nullopt);
  EXPECT_TRUE(skills.empty());
  set_opencode_skill_enabled(tmp.path(), "pdf", true);
  EXPECT_EQ(read_opencode_json(tmp.path()), nlohmann::json::parse(R"({"permission":{"skill":{}}})"));
  struct Case {
    const char* name;
    const char* file;
    const char* error;
  } cases[] = {
      {"top level an array", "[1]", "invalid input: 托管 opencode.json 顶层非对象"},
      {"permission a text", R"({"permission":"x"})", "invalid input: permission 段非对象"},
      {"skill a list", R"({"permission":{"skill":[]}})", "invalid input: permission.skill 段非对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write_file(file, c.file);
    try {
      set_opencode_skill_enabled(tmp.path(), "pdf", false);
      ADD_FAILURE() << "must fail";
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(testkit::read_file(file), c.file) << "the file is left untouched";
  }
  testkit::write_file(file, "[1]");
  EXPECT_EQ(read_opencode_json(tmp.path()), nlohmann::json::array({1}));
  testkit::write_file(file, "{broken");
  EXPECT_THROW(read_opencode_json(tmp.path()), AppError);
  EXPECT_EQ(read_opencode_json(tmp / "nowhere"), nlohmann::json::object());
}

TEST(OpencodePool, ReuseAndReplacement) {
  PoolFixture f;
  TempDir ws("tw-oc-ws");
  fs::create_directories(ws / "App");
  fs::create_directories(ws / "app");
  std::string app = (ws / "App").string();

  auto first = f.ensure(app);
  auto pid = f.pool->server_pid(app);
  ASSERT_TRUE(pid);
  struct Case {
    const char* name;
    std::function<OpencodeEndpoint()> call;
    bool same_server;
  } cases[] = {
      {"same folder again", [&] { return f.ensure(app); }, true},
      {"trailing slash", [&] { return f.ensure(app + "/"); }, true},
      {"user variables changed", [&] { return f.ensure(app, {{"TW_USER_VAR", "x"}}); }, true},
      {"letter case differs: another folder", [&] { return f.ensure((ws / "app").string()); }, false},
      {"proxy added (the user's variables reach the new server)", [&] { return f.ensure(app, {{"TW_USER_VAR", "x"}}, ProxyEnv{std::string("http://127.0.0.1:9"), std::nullopt}); }, false},
      {"same proxy again", [&] { return f.ensure(app, {}, ProxyEnv{std::string("http://127.0.0.1:9"), std::nullopt}); }, true},
      {"proxy gone", [&] { return f.ensure(app); }, false},
      {"provider key changed",
       [&] {
         {
           auto c = f.state->db->lock();
           store::ModelProviderEdit edit{.id = f.provider_id, .name = "Fake", .openai_base_url = "http://127.0.0.1:9/v1",
                                         .api_key = "sk-new", .models = {"fake-model"}};
           store::update_model_provider(*c, edit);
         }
         return f.ensure(app);
       },
       false},
      {"managed mcp edited",
       [&] {
         testkit::write_file(f.tmp / "data/opencode/config/opencode/opencode.json", R"({"mcp":{"x":{"type":"remote"}}})");
         return f.ensure(app);
       },
       false},
  };
  auto before = first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto old_pid = f.pool->server_pid(app);
    auto got = c.call();
    if (std::string(c.name).find("another folder") != std::string::npos) {
      EXPECT_NE(got.base_url, before.base_url);
      EXPECT_EQ(f.pool->server_pid(app), old_pid);
      continue;
    }
    EXPECT_EQ(got.base_url == before.base_url, c.same_server);
    if (!c.same_server) {
      EXPECT_TRUE(testkit::gone_within(*old_pid)) << "the replaced server is ended";
      EXPECT_NE(got.password, before.password) << "each launch has its own password";
    }
    before = got;
  }
  auto starts = f.starts();
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0]["OPENCODE_DB"], opencode_db_path(f.tmp / "data", opencode_dir_key(app)).string());
  EXPECT_EQ(starts[0]["XDG_CONFIG_HOME"], (f.tmp / "data/opencode/config").string());
  EXPECT_EQ(starts[0]["password"], true);
  EXPECT_EQ(starts[0]["cwd"], app);
  bool saw_user_var = false, saw_proxy = false;
  for (const auto& s : starts) {
    saw_user_var |= s["USER_VAR"] == "x";
    saw_proxy |= s["HTTP_PROXY"] == "http://127.0.0.1:9";
  }
  EXPECT_TRUE(saw_user_var);
  EXPECT_TRUE(saw_proxy);
  auto cfg = nlohmann::json::parse(testkit::read_file(f.tmp / "data/opencode/config/opencode/opencode.json"));
  EXPECT_EQ(cfg["mcp"]["x"]["type"], "remote");
  EXPECT_EQ(cfg["provider"][f.provider_id]["options"]["apiKey"], "sk-new");
}

TEST(OpencodePool, CrashedServerIsReplacedAndBadStartsFail) {
  PoolFixture f;
  TempDir ws("tw-oc-ws");
  auto first = f.ensure(ws.path().string());
  auto pid = *f.pool->server_pid(ws.path().string());
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(testkit::eventually([&] { return !f.pool->running_server(ws.path().string()); }));
  auto second = f.ensure(ws.path().string());
  EXPECT_NE(second.base_url, first.base_url);

  PoolFixture failing(std::map<std::string, std::string>{{"FAKE_OPENCODE_EXIT", "3"}});
  try {
    failing.ensure(ws.path().string());
    ADD_FAILURE() << "a server that exits must fail";
  } catch (const AppError& e) {
    // The reason it gave on standard error comes with the failure.
    EXPECT_EQ(std::string(e.what()), "internal: opencode serve 在就绪前退出(exit code: 3)\nError: fake opencode cannot start");
  }
  EXPECT_EQ(failing.pool->size(), 0u);
}

TEST(OpencodePool, ReaperSparesBusyAndRecentServers) {
  PoolFixture f;
  TempDir a("tw-oc-a"), b("tw-oc-b");
  f.ensure(a.path().string());
  f.ensure(b.path().string());
  auto pid_a = *f.pool->server_pid(a.path().string());
  auto now = std::chrono::steady_clock::now();
  auto reap = [&](std::chrono::steady_clock::time_point at) {
    return f.run([&]() -> asio::awaitable<size_t> { co_return co_await f.pool->reap_idle_once(at); });
  };
  EXPECT_EQ(reap(now + std::chrono::seconds(3590)), 0u);
  {
    auto lease = f.pool->begin_turn(b.path().string() + "/");
    EXPECT_EQ(reap(now + std::chrono::hours(5)), 1u) << "only the folder without a turn in flight";
    EXPECT_TRUE(testkit::gone_within(pid_a));
    EXPECT_TRUE(f.pool->server_pid(b.path().string()));
  }
  EXPECT_EQ(reap(std::chrono::steady_clock::now() + std::chrono::hours(5)), 1u);
  EXPECT_EQ(f.pool->size(), 0u);
  f.run([&]() -> asio::awaitable<void> { co_await f.pool->stop_pooled_opencode_server(a.path().string()); });
}

// A server started only to read a history ends soon after the last read; one a turn has
// asked for, or one a turn is using, stays for the idle reaper.
TEST(OpencodePool, AServerStartedOnlyToReadEndsSoonAfter) {
  using namespace std::chrono_literals;
  PoolFixture f({}, 300ms);
  TempDir a("tw-oc-a"), b("tw-oc-b"), c("tw-oc-c"), d("tw-oc-d");
  const std::string read_only = a.path().string(), taken = b.path().string(), busy = c.path().string(),
                    turns = d.path().string();

  f.ensure_to_read(read_only);
  const pid_t first = *f.pool->server_pid(read_only);
  f.ensure_to_read(read_only);  // a second read reuses it
  EXPECT_EQ(*f.pool->server_pid(read_only), first);
  f.pool->done_reading(read_only);
  EXPECT_TRUE(testkit::gone_within(first, 5s));
  EXPECT_FALSE(f.pool->running_server(read_only));

  f.ensure_to_read(taken);
  const pid_t kept = *f.pool->server_pid(taken);
  f.ensure(taken);  // a turn asks for the same server
  f.pool->done_reading(taken);

  f.ensure_to_read(busy);
  const pid_t leased = *f.pool->server_pid(busy);
  {
    auto lease = f.pool->begin_turn(busy);
    f.pool->done_reading(busy);
    std::this_thread::sleep_for(900ms);
  }

  f.ensure(turns);  // a turn's server read later is no read-only server
  const pid_t turn_server = *f.pool->server_pid(turns);
  f.ensure_to_read(turns);
  f.pool->done_reading(turns);

  std::this_thread::sleep_for(900ms);
  EXPECT_TRUE(testkit::process_alive(kept));
  EXPECT_TRUE(testkit::process_alive(leased));
  EXPECT_TRUE(testkit::process_alive(turn_server));
  EXPECT_EQ(f.pool->size(), 3u);
}

// A synchronous message that never answers (a turn waiting for a permission) is given up
// at its limit instead of holding its caller for ever; a prompt answered in time is read.
TEST(OpencodeClient, MessageWithinALimit) {
  PoolFixture f;
  TempDir ws("tw-oc-ws");
  OpencodeEndpoint ep = f.ensure(ws.path().string());
  f.run([&]() -> asio::awaitable<void> {
    OpencodeClient client(co_await asio::this_coro::executor, ep);
    const std::string session = co_await client.create_session(testkit::Json::object());
    const std::string hang = R"({"parts":[{"type":"text","text":"SYNC_HANG"}]})";
    const auto t0 = std::chrono::steady_clock::now();
    auto none = co_await client.message_sync_within(session, hang, std::chrono::milliseconds(400));
    EXPECT_FALSE(none.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    co_await client.abort(session);
    const std::string plain = R"({"parts":[{"type":"text","text":"hi"}]})";
    auto some = co_await client.message_sync_within(session, plain, std::chrono::seconds(10));
    EXPECT_TRUE(some.has_value() && some->contains("parts"));
  });
}

}  // namespace
}  // namespace tw::opencode
