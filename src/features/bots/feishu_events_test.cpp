#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "features/bots/feishu_events.h"
#include "support/fake_http.h"
#include "support/testkit.h"

extern char** environ;

namespace tw::bots {
namespace {

using Json = nlohmann::json;

Json message_event(Json message, std::string sender = "ou_user") {
  return Json{{"schema", "2.0"},
              {"header", {{"event_type", "im.message.receive_v1"}, {"event_id", "ev-1"}}},
              {"event", {{"sender", {{"sender_id", {{"open_id", sender}}}}}, {"message", std::move(message)}}}};
}

std::string text_content(const std::string& text) { return Json{{"text", text}}.dump(); }

Json mention(const std::string& key, const std::string& open_id) {
  return Json{{"key", key}, {"id", {{"open_id", open_id}}}, {"name", "n"}};
}

TEST(FeishuEvents, MessagesBecomeChatMessages) {
  const std::string bot = "ou_bot";
  auto p2p = [](std::string content, Json mentions = nullptr) {
    Json m = {{"chat_id", "oc_1"}, {"chat_type", "p2p"}, {"content", std::move(content)}};
    if (!mentions.is_null()) m["mentions"] = std::move(mentions);
    return m;
  };
  auto group = [](std::string content, Json mentions = nullptr) {
    Json m = {{"chat_id", "oc_g"}, {"chat_type", "group"}, {"content", std::move(content)}};
    if (!mentions.is_null()) m["mentions"] = std::move(mentions);
    return m;
  };
  struct Case {
    const char* name;
    Json event;
    std::string own;
    std::optional<std::string> text;  // none: not taken
    bool is_group = false;
  };
  const Case cases[] = {
      {"one-to-one, blanks trimmed", message_event(p2p(text_content("  hi"))), bot, "hi"},
      {"group mentioning the bot", message_event(group(text_content("@_user_1 hello"), Json::array({mention("@_user_1", bot)}))),
       bot, "hello", true},
      {"group without a mention of the bot",
       message_event(group(text_content("@_user_2 hello"), Json::array({mention("@_user_2", "ou_other")}))), bot,
       std::nullopt},
      {"group without mentions", message_event(group(text_content("hello"))), bot, std::nullopt},
      {"group: every mention key goes",
       message_event(group(text_content("@_user_1 ask @_user_2 now"),
                           Json::array({mention("@_user_1", bot), mention("@_user_2", "ou_x")}))),
       bot, "ask  now", true},
      {"one-to-one keeps mention keys", message_event(p2p(text_content("@_user_1 hi"), Json::array({mention("@_user_1", bot)}))),
       bot, "@_user_1 hi"},
      {"the bot's own message", message_event(p2p(text_content("hi")), bot), bot, std::nullopt},
      {"own id unknown: one-to-one taken", message_event(p2p(text_content("hi")), ""), "", "hi"},
      {"own id unknown: group needs an empty mention id",
       message_event(group(text_content("@_user_1 x"), Json::array({mention("@_user_1", "")}))), "", "x", true},
      {"own id unknown: group with real ids",
       message_event(group(text_content("@_user_1 x"), Json::array({mention("@_user_1", "ou_bot")}))), "", std::nullopt},
      {"image message", message_event(p2p(R"({"image_key":"img_1"})")), bot, ""},
      {"content not JSON", message_event(p2p("plain")), bot, ""},
      {"no chat_type is one-to-one", message_event(Json{{"chat_id", "oc_1"}, {"content", text_content("yo")}}), bot, "yo"},
      {"chat_type not a string", message_event(Json{{"chat_id", "oc_1"}, {"chat_type", 3}, {"content", text_content("yo")}}),
       bot, "yo"},
      {"mentions not an array", message_event(group(text_content("x"), Json{{"k", 1}})), bot, std::nullopt},
      {"chat_id a number", message_event(Json{{"chat_id", 5}, {"content", text_content("x")}}), bot, std::nullopt},
      {"no message", Json{{"event", {{"sender", nullptr}}}}, bot, std::nullopt},
      {"no event", Json{{"header", {}}}, bot, std::nullopt},
      {"event an array", Json{{"event", Json::array()}}, bot, std::nullopt},
      {"not an object", Json::array({1, 2}), bot, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_feishu_message_event(c.event, c.own);
    ASSERT_EQ(got.has_value(), c.text.has_value());
    if (!got) continue;
    EXPECT_EQ(got->text, *c.text);
    EXPECT_EQ(got->is_group, c.is_group);
    EXPECT_EQ(got->reply_to, got->chat_id);
    EXPECT_TRUE(got->addressed);
  }
  auto full = parse_feishu_message_event(message_event(p2p(text_content("hi"))), bot);
  EXPECT_EQ(full, (InboundChatMessage{"oc_1", "ou_user", "hi", "oc_1", false, true}));
}

TEST(FeishuEvents, PayloadsOfAnyShapeAreTakenOrDropped) {
  RecentEventIds recent;
  const Json ok = message_event(Json{{"chat_id", "oc_1"}, {"content", text_content("hi")}});
  Json other_type = ok;
  other_type["header"]["event_type"] = "im.chat.updated_v1";
  Json numeric_id = ok;
  numeric_id["header"]["event_id"] = 17;
  const std::pair<std::string, bool> cases[] = {
      {ok.dump(), true},
      {ok.dump(), false},  // repeated id
      {other_type.dump(), false},
      {numeric_id.dump(), true},  // no repeat check without a string id
      {numeric_id.dump(), true},
      {"", false},
      {"{", false},
      {"null", false},
      {"[1]", false},
      {R"({"header":"x"})", false},
      {R"({"header":{"event_type":"im.message.receive_v1"},"event":7})", false},
      {std::string("\xff\xfe", 2), false},
  };
  for (const auto& [payload, taken] : cases) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(feishu_take_event(payload, recent, "ou_bot").has_value(), taken);
  }
}

TEST(FeishuEvents, RecentIdsForgetTheOldest) {
  RecentEventIds recent(512);
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(recent.insert_if_new("id-" + std::to_string(i)));
  EXPECT_FALSE(recent.insert_if_new("id-0"));
  EXPECT_TRUE(recent.insert_if_new("id-512"));
  EXPECT_TRUE(recent.insert_if_new("id-0"));   // pushed out by the 513th
  EXPECT_FALSE(recent.insert_if_new("id-2"));  // still within the window
}

TEST(FeishuEvents, ReplyBodyEscapesTwice) {
  const Json body = feishu_text_message_body("oc_1", "say \"hi\"");
  EXPECT_EQ(body.dump(), R"({"content":"{\"text\":\"say \\\"hi\\\"\"}","msg_type":"text","receive_id":"oc_1"})");
  EXPECT_EQ(Json::parse(body["content"].get<std::string>())["text"], "say \"hi\"");
}

TEST(FeishuProxy, VariablesDecide) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::string host;
    std::optional<std::string> expect;
  };
  const Case cases[] = {
      {"nothing set", {}, "open.feishu.cn", std::nullopt},
      {"HTTPS_PROXY first", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:1"}, {"HTTP_PROXY", "http://c:1"}},
       "open.feishu.cn", "http://a:1"},
      {"lower case next", {{"https_proxy", "http://b:1"}, {"HTTP_PROXY", "http://c:1"}}, "open.feishu.cn", "http://b:1"},
      {"http_proxy last", {{"http_proxy", "http://d:1"}}, "open.feishu.cn", "http://d:1"},
      {"empty HTTPS_PROXY stops the search", {{"HTTPS_PROXY", ""}, {"HTTP_PROXY", "http://c:1"}}, "open.feishu.cn",
       std::nullopt},
      {"exempt by NO_PROXY", {{"NO_PROXY", "feishu.cn"}, {"HTTPS_PROXY", "http://a:1"}}, "open.feishu.cn", std::nullopt},
      {"empty NO_PROXY wins over no_proxy", {{"NO_PROXY", ""}, {"no_proxy", "feishu.cn"}, {"HTTPS_PROXY", "http://a:1"}},
       "open.feishu.cn", "http://a:1"},
      {"no_proxy when NO_PROXY is unset", {{"no_proxy", "feishu.cn"}, {"HTTPS_PROXY", "http://a:1"}}, "open.feishu.cn",
       std::nullopt},
      {"a malformed proxy is handed on as it is", {{"HTTPS_PROXY", "::not a url"}}, "open.feishu.cn", "::not a url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvLookup env = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(feishu_proxy_for(c.host, env), c.expect);
  }
}

TEST(FeishuProxy, NoProxyEntriesNameHostsAndTheirSubdomains) {
  struct Case {
    const char* host;
    const char* list;
    bool exempt;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"open.example.com", "example.com", true},
      {"a.b.example.com", " other.org , example.com ", true},
      {"badexample.com", "example.com", false},
      {"example.com.evil.net", "example.com", false},
      {"Open.Example.COM", "example.com", true},
      {"open.example.com", "EXAMPLE.com", true},
      {"open.example.com", ".example.com", true},
      {"example.com", "*", false},
      {"example.com", ",, ,", false},
      {"example.com", "", false},
      {"xample.com", "example.com", false},
      {"127.0.0.1", "localhost,127.0.0.1,::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.list);
    EXPECT_EQ(no_proxy_matches(c.host, c.list), c.exempt);
  }
}

TEST(FeishuProxy, ConnectAnswers) {
  const std::pair<const char*, bool> cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", true},
      {"HTTP/1.0 200 Connection established\n\n", true},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false},
      {"HTTP/1.1 302 Found\r\nX: HTTP/1.1 200 OK\r\n\r\n", false},
      {"HTTP/1.1 200", false},
      {"", false},
  };
  for (auto [answer, ok] : cases) EXPECT_EQ(proxy_connect_ok(answer), ok) << answer;
}

// tinyproxy on a loopback port that allows CONNECT to one port only.
class TinyProxy {
 public:
  TinyProxy(const std::filesystem::path& dir, uint16_t allowed) {
    port_ = free_port();
    const std::string conf = (dir / "tinyproxy.conf").string();
    testkit::write_file(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\n"
                              "ConnectPort " + std::to_string(allowed) + "\nMaxClients 8\n");
    const std::string log = (dir / "tinyproxy.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "tinyproxy", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("tinyproxy did not start");
    if (!testkit::eventually([&] { return connect_to(port_) >= 0 && (::close(last_fd_), true); },
                             std::chrono::seconds(10))) {
      throw std::runtime_error("tinyproxy does not listen");
    }
  }
  ~TinyProxy() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

  // The proxy's answer to CONNECT, up to the blank line that ends its head.
  std::string connect(uint16_t target) {
    int fd = connect_to(port_);
    if (fd < 0) return {};
    const std::string hostport = "127.0.0.1:" + std::to_string(target);
    const std::string req = "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[512];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, n);
    }
    ::close(fd);
    return answer;
  }

  static uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

 private:
  int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    last_fd_ = fd;
    return fd;
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int last_fd_ = -1;
};

TEST(FeishuProxy, RealConnectAnswersOfTinyproxy) {
  testkit::TempDir dir("tw-tinyproxy");
  testkit::FakeHttpServer target([](const testkit::HttpExchange&) { return testkit::HttpReply{}; });
  const uint16_t allowed = static_cast<uint16_t>(std::stoi(target.url().substr(target.url().rfind(':') + 1)));
  TinyProxy proxy(dir.path(), allowed);
  const std::string granted = proxy.connect(allowed);
  EXPECT_TRUE(proxy_connect_ok(granted)) << granted;
  const std::string refused = proxy.connect(TinyProxy::free_port());
  EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;
  EXPECT_FALSE(proxy_connect_ok(refused));
}

}  // namespace
}  // namespace tw::bots
