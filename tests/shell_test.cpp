// The shell as a user's browser and other local programs meet it: the real program,
// real sockets, a second real launch.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/program.h"
#include "support/raw_ws.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class ShellTest : public ::testing::Test {
 protected:
  TempDir root_;
  Program program_{root_.path()};

  WsClient client() {
    WsClient::Options o;
    o.query_token = program_.token();
    o.origin = "http://127.0.0.1:" + std::to_string(program_.port());
    return WsClient(program_.port(), o);
  }
};

TEST_F(ShellTest, EveryRequestNeedsTheSecretAndOurHost) {
  const auto port = program_.port();
  const std::string token = program_.token();
  struct Case {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  };
  // The bundle holds no data and is served without the secret; /ipc and /asset take it
  // only as the query parameter, never from a cookie.
  const Case cases[] = {
      {"page without secret", "/", {}, 200},
      {"page with secret", "/?token=" + token, {}, 200},
      {"bundle file", "/index.html", {}, 200},
      {"ipc without secret", "/ipc", {}, 401},
      {"ipc, wrong secret", "/ipc?token=" + std::string(64, 'a'), {}, 401},
      {"ipc, short secret", "/ipc?token=" + token.substr(0, 10), {}, 401},
      {"ipc, secret as cookie", "/ipc", {{"Cookie", "other=1; tw_token=" + token}}, 401},
      {"asset without secret", "/asset?path=/etc/passwd", {}, 401},
      {"asset, secret as cookie", "/asset?path=/etc/passwd", {{"Cookie", "tw_token=" + token}}, 401},
      {"foreign host", "/?token=" + token, {{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"foreign host, bundle file", "/index.html", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"loopback host, other port", "/?token=" + token, {{"Host", "127.0.0.1:1"}}, 403},
      {"localhost name", "/?token=" + token, {{"Host", "localhost:" + std::to_string(port)}}, 200},
      {"ipc without upgrade", "/ipc?token=" + token, {}, 400},
      {"unknown asset", "/nope.js?token=" + token, {}, 404},
      {"asset route outside allowed folders", "/asset?path=/etc/passwd&token=" + token, {}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request(port, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.count("set-cookie"), 0u) << "no response sets a cookie";
  }

  auto first = http_request(port, "/?token=" + token);
  EXPECT_EQ(first.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(first.headers["referrer-policy"], "no-referrer");
  // The page runs only its own scripts and connects only to this server.
  const std::string policy = first.headers["content-security-policy"];
  const std::string p = std::to_string(port);
  for (const std::string& part : std::vector<std::string>{"default-src 'self'", "script-src 'self';", "object-src 'none'", "base-uri 'none'",
                                 "connect-src 'self' ws://127.0.0.1:" + p + " ws://localhost:" + p + ";"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

TEST_F(ShellTest, WebSocketUpgradeChecksSecretOriginAndHost) {
  const auto port = program_.port();
  const std::string token = program_.token();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    WsClient::Options options;
    bool accepted;
  };
  const Case cases[] = {
      {"no secret", {"", "", own, ""}, false},
      {"secret as cookie", {"", "tw_token=" + token, own, ""}, false},
      {"query token", {token, "", own, ""}, true},
      {"no origin (local tool)", {token, "", "", ""}, true},
      {"foreign origin", {token, "", "http://evil.example", ""}, false},
      {"null origin", {token, "", "null", ""}, false},
      {"other port origin", {token, "", "http://127.0.0.1:1", ""}, false},
      {"foreign host", {token, "", own, "evil.example:" + std::to_string(port)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool accepted = true;
    try {
      WsClient ws(port, c.options);
      EXPECT_EQ(ws.call("voice_available", Json::object())["ok"], false);
    } catch (const std::runtime_error&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted);
  }
}

// Every listening socket of the program, from /proc: address and port.
std::vector<std::string> listening_addresses(pid_t pid) {
  std::set<std::string> inodes;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto& e : fs::directory_iterator(fd_dir)) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec).string();
    std::smatch m;
    if (std::regex_match(target, m, std::regex(R"(socket:\[(\d+)\])"))) inodes.insert(m[1]);
  }
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      ss >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      bool listening = std::string(table).find("udp") != std::string::npos || state == "0A";
      if (listening && inodes.count(inode)) out.push_back(std::string(table) + " " + local);
    }
  }
  return out;
}

TEST_F(ShellTest, ListensOnLoopbackOnly) {
  auto addrs = listening_addresses(program_.pid());
  ASSERT_FALSE(addrs.empty());
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", program_.port());
  for (const auto& a : addrs) {
    SCOPED_TRACE(a);
    // 0100007F is 127.0.0.1 in /proc's byte order; nothing over IPv6 or UDP.
    EXPECT_EQ(a, std::string("/proc/net/tcp 0100007F:") + port_hex);
  }
}

// A headless program shows no window, so the window's libraries (GTK, WebKitGTK and the
// close to two hundred they bring) are neither loaded nor relocated at its start.
TEST_F(ShellTest, HeadlessLoadsNoWindowLibraries) {
  std::ifstream maps("/proc/" + std::to_string(program_.pid()) + "/maps");
  std::string line;
  size_t libraries = 0;
  while (std::getline(maps, line)) {
    if (line.find(".so") == std::string::npos) continue;
    ++libraries;
    for (const char* window_only : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "tarnwheel-window",
                                    "memfd:tarnwheel-window"}) {
      EXPECT_EQ(line.find(window_only), std::string::npos) << line;
    }
    // libcurl and what it brings are opened at the first transfer, GIO when the desktop's
    // proxy settings are first read, libarchive at the first archive; a start does none.
    for (const char* opened_later : {"libcurl", "libgnutls", "libkrb5", "libldap", "libssh2", "libgio-2.0",
                                     "libglib-2.0", "libarchive", "libxml2"}) {
      EXPECT_EQ(line.find(opened_later), std::string::npos) << line;
    }
  }
  EXPECT_GT(libraries, 0u);
  auto ws = client();
  EXPECT_TRUE(ws.call("list_workspaces", Json::object()).contains("ok"));
}

TEST_F(ShellTest, CallProtocolAndBadInput) {
  auto ws = client();
  EXPECT_EQ(ws.call("voice_available", {{"whatever", 1}}), (Json{{"id", 1}, {"ok", false}}));

  auto unknown = ws.call("no_such_command", Json::object());
  EXPECT_EQ(unknown["err"], "command no_such_command not found");

  struct Case {
    const char* name;
    std::string frame;
    Json id;
    std::string err;
  };
  const Case cases[] = {
      {"not JSON", "{\"id\":5,\"cmd\":", nullptr, "malformed call: not JSON"},
      {"not an object", "[1,2,3]", nullptr, "malformed call: not an object"},
      {"no command", R"({"id":7,"args":{}})", 7, "malformed call: missing command name"},
      {"command not a string", R"({"id":"x","cmd":5})", "x", "malformed call: missing command name"},
      // A key given twice is refused, not stored as its last value.
      {"an argument given twice", R"({"id":8,"cmd":"rename_task","args":{"taskId":1,"title":"a","title":"b"}})", 8,
       "invalid input: duplicate field `title` in the arguments of command `rename_task`"},
      {"a member given twice inside an argument",
       R"({"id":9,"cmd":"set_env_vars","args":{"list":[{"key":"A","value":"1","value":"2"}]}})", 9,
       "invalid args `list` for command `set_env_vars`: duplicate field `value`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws.send_text(c.frame);
    auto m = ws.next_message(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["id"], c.id);
    EXPECT_EQ((*m)["err"], c.err);
  }

  // A huge argument object is read and answered like any other.
  Json huge = Json::object();
  for (int i = 0; i < 200000; ++i) huge["key" + std::to_string(i)] = std::string(32, 'x');
  auto answer = ws.call("take_pending_open_files", huge, 30s);
  EXPECT_EQ(answer["ok"], Json::array());
  auto missing = ws.call("open_files_watch_set", huge, 30s);
  EXPECT_TRUE(missing.contains("err"));

  // A binary frame: 4-byte length, JSON header, then raw bytes.
  std::string header = R"({"id":77,"cmd":"voice_available"})";
  std::string frame(4, '\0');
  frame[3] = static_cast<char>(header.size());
  ws.send_binary(frame + header + std::string("\x00\x01\xff", 3));
  auto bin = ws.next_message(5s);
  ASSERT_TRUE(bin);
  EXPECT_EQ(*bin, (Json{{"id", 77}, {"ok", false}}));
  ws.send_binary(std::string("\x00\x00\x10\x00{}", 6));
  auto bad = ws.next_message(5s);
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["err"], "malformed call: bad header length");

  // The connection and the program survive all of it.
  EXPECT_EQ(ws.call("voice_available", Json::object())["ok"], false);

  // A text frame that is not UTF-8 breaks the WebSocket protocol: that connection closes,
  // the program goes on serving others.
  ws.send_text("{\"id\":9,\"cmd\":\"a\xff\"}");
  EXPECT_FALSE(ws.next_message(2s));
  EXPECT_EQ(client().call("voice_available", Json::object())["ok"], false);
}

// One page's burst of synchronous calls does not hold another page's call behind it: the
// pages are served in turn, and each page's answers keep the order of its calls. The burst
// creates tasks on the main strand (reads no longer wait there), so the other page's task's
// id shows how many of the burst's calls ran before it.
TEST_F(ShellTest, OnePagesBurstDoesNotHoldUpAnotherPage) {
  auto other = client();
  fs::create_directories(root_.path() / "proj");
  const int64_t ws = other.call("open_workspace", {{"path", (root_.path() / "proj").string()}})["ok"]["id"];
  testkit::RawWsClient burst(program_.port(), "/ipc?token=" + program_.token());
  constexpr int kBurst = 2000;
  std::string frames;
  auto add_frame = [&](const std::string& payload) {
    // Masked with the zero key, which leaves the payload as it is.
    frames += static_cast<char>(0x81);
    if (payload.size() < 126) {
      frames += static_cast<char>(0x80 | payload.size());
    } else {
      frames += static_cast<char>(0x80 | 126);
      frames += static_cast<char>(payload.size() >> 8);
      frames += static_cast<char>(payload.size() & 0xff);
    }
    frames.append(4, '\0');
    frames += payload;
  };
  const Json task_args = {{"workspaceId", ws},   {"title", "burst"},           {"model", "sonnet"},
                          {"effort", "high"},    {"permissionMode", "default"}, {"cliKind", "claude"}};
  for (int i = 1; i <= kBurst; ++i) {
    add_frame(Json{{"id", i}, {"cmd", "create_task"}, {"args", task_args}}.dump());
  }
  // A frame the shell refuses itself, without the dispatcher: once its answer is back, the
  // whole burst has been read and is waiting.
  add_frame(R"({"id":"read"})");
  burst.send_raw(frames);

  int answered = 0;
  bool in_order = true;
  std::vector<int64_t> burst_ids;
  auto take = [&](const Json& m) {
    ++answered;
    in_order = in_order && m["id"] == answered;
    ASSERT_TRUE(m.contains("ok") && m["ok"].contains("id")) << m.dump().substr(0, 200);
    burst_ids.push_back(m["ok"]["id"].get<int64_t>());
  };
  bool all_read = false;
  while (!all_read) {
    auto f = burst.next_frame(60s);
    ASSERT_TRUE(f) << "the burst was not read";
    if (f->opcode != 1) continue;
    const Json m = Json::parse(f->payload);
    if (m.value("id", Json()) == "read") all_read = true;
    else if (m.contains("id")) take(m);
  }
  Json mine = task_args;
  mine["title"] = "meanwhile";
  const Json made = other.call("create_task", mine, 60s);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  while (answered < kBurst) {
    auto f = burst.next_frame(60s);
    ASSERT_TRUE(f) << "the burst went unanswered after " << answered;
    if (f->opcode != 1) continue;
    const Json m = Json::parse(f->payload);
    if (m.contains("id")) take(m);
  }
  EXPECT_TRUE(in_order) << "the burst's answers came out of order";
  const int64_t other_id = made["ok"]["id"];
  const auto before = std::count_if(burst_ids.begin(), burst_ids.end(), [&](int64_t id) { return id < other_id; });
  // Served in turn, the other page waits for about one call of the burst once its call is
  // there; waiting behind the burst, for every call of it.
  EXPECT_LT(before, kBurst / 2) << before << " of " << kBurst << " calls of the burst ran before the other page's call";
}

TEST_F(ShellTest, SecondLaunchHandsFilesToTheFirst) {
  auto ws = client();
  fs::path a = root_.path() / "notes.md";
  std::ofstream(a) << "# notes";

  // Without files: nothing is pending and no event is sent.
  EXPECT_EQ(run_program(root_.path(), {"--flag"}), 0);
  EXPECT_FALSE(ws.next_event(500ms));

  fs::path b = root_.path() / "todo.txt";
  std::ofstream(b) << "todo";
  EXPECT_EQ(run_program(root_.path(), {a.string(), (root_.path() / "missing.txt").string(), b.string()}), 0);
  auto event = ws.next_event(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (Json{{"event", "open-with-files-available"}, {"payload", nullptr}}));
  EXPECT_FALSE(ws.next_event(500ms)) << "one poke per launch";
  EXPECT_EQ(ws.call("take_pending_open_files", Json::object())["ok"], Json::array({a.string(), b.string()}));
  EXPECT_EQ(ws.call("take_pending_open_files", Json::object())["ok"], Json::array());
}

// A connection to the instance socket that never says anything was once kept for ever.
TEST_F(ShellTest, ASilentHandOffIsClosed) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (root_.path() / "run" / "com.tarnwheel.desktop.sock").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  pollfd p{fd, POLLIN, 0};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "still open after 20 s";
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0) << "closed without an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ::close(fd);
  // The program still takes a real hand-off.
  EXPECT_EQ(run_program(root_.path(), {"--flag"}), 0);
}

TEST(ShellStart, FirstLaunchFilesArePendingAndPortIsHonoured) {
  TempDir root;
  fs::path a = root.path() / "a.txt";
  std::ofstream(a) << "a";
  Program program(root.path(), {a.string(), "--port", "0"});
  WsClient ws(program.port(), {program.token(), "", "", ""});
  EXPECT_EQ(ws.call("take_pending_open_files", Json::object())["ok"], Json::array({a.string()}));
  EXPECT_EQ(WIFEXITED(program.terminate()), true);
}

}  // namespace
}  // namespace tw::testing
