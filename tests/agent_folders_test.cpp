// open_agents_dir and reveal_agent_file through the running program: the folder goes to
// xdg-open (a recording stand-in on PATH), the file to the FileManager1 service of a
// private session bus started with dbus-run-session (served here over sd-bus).
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "support/private_bus.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

extern char** environ;

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// org.freedesktop.FileManager1 on that bus, recording each call as "Method uri...".
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) throw std::runtime_error("sd_bus_start failed on " + address);
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", kVtable, this);
    if (sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) < 0) throw std::runtime_error("name taken");
    loop_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 100000);
      }
    });
  }
  ~FakeFileManager() {
    stop_ = true;
    loop_.join();
    sd_bus_flush_close_unref(bus_);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  static int on_call(sd_bus_message* m, void* self, sd_bus_error*) {
    std::string line = sd_bus_message_get_member(m);
    sd_bus_message_enter_container(m, 'a', "s");
    const char* uri = nullptr;
    while (sd_bus_message_read(m, "s", &uri) > 0) line += std::string(" ") + uri;
    sd_bus_message_exit_container(m);
    auto* fm = static_cast<FakeFileManager*>(self);
    {
      std::lock_guard<std::mutex> lock(fm->mu_);
      fm->calls_.push_back(line);
    }
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ShowItems", "ass", "", &FakeFileManager::on_call, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("ShowFolders", "ass", "", &FakeFileManager::on_call, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class AgentFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // xdg-open records its argument and returns at once.
    testkit::write_file(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened_.string() + "\"\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  void start(const std::string& bus_address) {
    const char* path = std::getenv("PATH");
    program_.emplace(root_.path(), std::vector<std::string>{},
                     std::map<std::string, std::string>{{"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                                        {"DBUS_SESSION_BUS_ADDRESS", bus_address}});
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));
  }
  Json call(const std::string& cmd, const Json& args) { return ws_->call(cmd, args, 30s); }
  // xdg-open runs detached: wait for its lines.
  std::vector<std::string> opened(size_t at_least) {
    for (int i = 0; i < 100; ++i) {
      std::string text = testkit::read_file(opened_);
      std::vector<std::string> lines;
      for (size_t p = 0, n; (n = text.find('\n', p)) != std::string::npos; p = n + 1) lines.push_back(text.substr(p, n - p));
      if (lines.size() >= at_least) return lines;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
  fs::path home() const { return root_.path() / "home"; }

  TempDir root_;
  fs::path bin_ = root_.path() / "bin";
  fs::path opened_ = root_.path() / "opened.log";
  std::optional<Program> program_;
  std::unique_ptr<WsClient> ws_;
};

TEST_F(AgentFoldersTest, OpenFolderAndRevealFile) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeFileManager fm(bus.address());
  start(bus.address());

  // Each family's user folder, made first when missing.
  for (const auto& [cli, dir] : std::vector<std::pair<std::string, fs::path>>{{"claude", home() / ".claude" / "agents"},
                                                                              {"qoder", home() / ".qoder" / "agents"},
                                                                              {"pi", home() / ".pi" / "agent" / "agents"},
                                                                              {"kimi", home() / ".claude" / "agents"}}) {
    SCOPED_TRACE(cli);
    Json r = call("open_agents_dir", {{"cli", cli}});
    EXPECT_TRUE(r.contains("ok") && r["ok"].is_null()) << r.dump();
    EXPECT_TRUE(fs::is_directory(dir));
  }
  // Each opener runs detached, so they may finish in any order.
  std::vector<std::string> seen = opened(4);
  std::vector<std::string> want{(home() / ".claude" / "agents").string(), (home() / ".qoder" / "agents").string(),
                                (home() / ".pi" / "agent" / "agents").string(), (home() / ".claude" / "agents").string()};
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);

  // The file is shown selected, whether or not it still exists.
  const fs::path file = home() / ".claude" / "agents" / "reviewer.md";
  EXPECT_EQ(call("reveal_agent_file", {{"path", file.string()}}).value("ok", Json("missing")), Json());
  EXPECT_EQ(call("reveal_agent_file", {{"path", (home() / "gone" / ".." / "x.md").string()}}).value("ok", Json("missing")), Json());
  EXPECT_EQ(fm.calls(), (std::vector<std::string>{"ShowItems file://" + file.string(), "ShowItems file://" + (home() / "x.md").string()}));
  // Only a path: a web address never reaches the opener.
  EXPECT_EQ(call("reveal_agent_file", {{"path", "https://example.com/x"}}).value("err", ""),
            "invalid input: reveal https://example.com/x: not an absolute path");
  EXPECT_EQ(fm.calls().size(), 2u);
  EXPECT_EQ(opened(4).size(), 4u);
}

TEST_F(AgentFoldersTest, RevealWithoutFileManagerOpensTheFolder) {
  start("unix:path=" + (root_.path() / "no-bus").string());
  const fs::path file = root_.path() / "work" / "agent.md";
  EXPECT_EQ(call("reveal_agent_file", {{"path", file.string()}}).value("ok", Json("missing")), Json());
  auto lines = opened(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], file.parent_path().string());
}

}  // namespace
}  // namespace tw::testing
