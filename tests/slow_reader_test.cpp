// A page that stops reading beside one that reads, through the running program: a terminal
// floods 300 MB while one connection never reads. The program's memory stays bounded, the
// reading page's calls stay answered, and what was held for the silent page goes back to
// the system once it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/secrets.h"
#include "support/program.h"
#include "support/raw_ws.h"
#include "support/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when unreadable.
size_t status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// The reading page: a thread takes every frame as it comes, counts the terminal's output
// and hands call answers to whoever waits for them.
class ReadingPage {
 public:
  ReadingPage(const Program& program) : ws_(program.port(), "/ipc?token=" + program.token()) {
    thread_ = std::thread([this] { read_loop(); });
  }
  ~ReadingPage() {
    stop_ = true;
    thread_.join();
  }

  // A call's answer, or null when none came within `limit`.
  Json call(const std::string& cmd, const Json& args, std::chrono::milliseconds limit = 30s) {
    const long id = ++next_id_;
    ws_.send_text(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return answers_.count(id) != 0; })) return nullptr;
    return answers_[id];
  }
  // The terminal's output bytes so far (decoded size of its Base64 payloads).
  size_t output_bytes() const { return output_bytes_; }

 private:
  void read_loop() {
    static const std::string kData = "\"data_base64\":\"";
    while (!stop_) {
      auto frame = ws_.next_frame(200ms);
      if (!frame) continue;
      const std::string& p = frame->payload;
      if (p.rfind("{\"id\":", 0) == 0) {
        Json answer = Json::parse(p);
        const long id = answer["id"].get<long>();  // before the answer is moved from
        std::lock_guard lock(mu_);
        answers_[id] = std::move(answer);
        cv_.notify_all();
        continue;
      }
      if (p.find("terminal://stdout/") == std::string::npos) continue;
      const auto at = p.find(kData);
      if (at == std::string::npos) continue;
      const auto end = p.find('"', at + kData.size());
      const size_t chars = end - at - kData.size();
      size_t pad = 0;
      for (size_t i = end; i > at + kData.size() && p[i - 1] == '='; --i) ++pad;
      output_bytes_ += chars / 4 * 3 - pad;
    }
  }

  testkit::RawWsClient ws_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> next_id_{0};
  std::atomic<size_t> output_bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<long, Json> answers_;
};

TEST(SlowReader, APageThatNeverReadsCannotGrowTheProgram) {
  TempDir root;
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  Program program(root.path(), {}, {{"SHELL", "/bin/bash"}});
  ReadingPage page(program);

  // The silent page is a full session: it made a call and had its answer, then it stops.
  testkit::RawWsClient silent(program.port(), "/ipc?token=" + program.token());
  silent.set_receive_buffer(4096);
  silent.send_text(R"({"id":1,"cmd":"list_workspaces","args":{}})");
  ASSERT_TRUE(silent.next_text_starting("{\"id\":1,"));

  const Json ws = page.call("open_workspace", {{"path", work.string()}});
  ASSERT_TRUE(ws.contains("ok")) << ws;
  const Json term = page.call("terminal_spawn", {{"wsId", ws["ok"]["id"]}, {"cwd", work.string()}, {"cols", 200}, {"rows", 50}});
  ASSERT_TRUE(term.contains("ok")) << term;
  const std::string id = term["ok"]["id"];
  std::this_thread::sleep_for(1s);  // the shell's prompt
  const size_t start_kb = status_kb(program.pid(), "VmRSS");
  ASSERT_GT(start_kb, 0u);

  constexpr size_t kFlood = 300'000'000;
  const std::string command = "stty -echo; head -c " + std::to_string(kFlood) +
                              " /dev/zero | tr '\\0' x; stty echo\n";
  ASSERT_TRUE(page.call("terminal_write", {{"id", id}, {"dataBase64", platform::base64_encode(command)}}).contains("ok"));

  // The reading page's calls are answered while the flood runs.
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  size_t answered = 0, max_kb = 0;
  while (page.output_bytes() < kFlood && std::chrono::steady_clock::now() < deadline) {
    const auto asked = std::chrono::steady_clock::now();
    const Json listed = page.call("terminal_list", {{"wsId", ws["ok"]["id"]}}, 20s);
    EXPECT_TRUE(listed.contains("ok")) << "a call of the reading page went unanswered: " << listed;
    answered += listed.contains("ok");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    max_kb = std::max(max_kb, status_kb(program.pid(), "VmRSS"));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GE(page.output_bytes(), kFlood) << "the reading page got the whole flood";
  EXPECT_GT(answered, 0u);
  const size_t peak_kb = status_kb(program.pid(), "VmHWM");
  RecordProperty("start_kb", std::to_string(start_kb));
  RecordProperty("peak_kb", std::to_string(peak_kb));
  EXPECT_LT(peak_kb, start_kb + 150 * 1024) << "start " << start_kb << " kB, sampled max " << max_kb << " kB";

  // The silent page was let go, and its memory with it.
  EXPECT_TRUE(silent.closed_by_server(30s));
  size_t now_kb = 0;
  const auto settle = std::chrono::steady_clock::now() + 30s;
  do {
    now_kb = status_kb(program.pid(), "VmRSS");
    if (now_kb < start_kb + 50 * 1024) break;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < settle);
  EXPECT_LT(now_kb, start_kb + 50 * 1024) << "start " << start_kb << " kB, peak " << peak_kb << " kB";
  EXPECT_TRUE(page.call("terminal_kill", {{"id", id}}).contains("ok"));
}

}  // namespace
}  // namespace tw::testing
