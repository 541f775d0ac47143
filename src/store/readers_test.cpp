// The store's readers beside its writer: a read waits for no write step or commit, sees every
// commit that ended before it and one snapshot for its whole guard, and never writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store/db.h"
#include "store/tasks.h"
#include "store/test_support.h"
#include "store/workspaces.h"

namespace tw::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;

class ReadersTest : public StoreTest {
 protected:
  // A store holding one task titled "first".
  StoreHandle open_with_task() {
    StoreHandle h = open();
    auto c = h.lock();
    int64_t ws = upsert_workspace(*c, "demo", "/tmp/demo", true).id;
    task_ = insert_task(*c, ws, "first", Model::kSonnet, Effort::kLow, PermissionMode::kPlan, CliKind::kClaude,
                        std::nullopt, std::nullopt)
                .id;
    return h;
  }
  // The task's title as a reader on another thread sees it; none when that read did not
  // answer within the limit (it waits for the writer).
  std::optional<std::string> title_read_beside(const StoreHandle& h) {
    auto read = std::async(std::launch::async, [&] { return get_task(*h.read(), task_).title; });
    if (read.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return read.get();
  }
  int64_t task_ = 0;
};

// A writer on another thread inside a write step of its own (a joined commit, or a plain
// transaction under the writer's guard): a read on this thread answers at once, with what
// was committed before the step; once the step has committed a read sees it.
TEST_F(ReadersTest, AReadAnswersWhileAnotherThreadWritesAndSeesTheCommitAfter) {
  StoreHandle h = open_with_task();
  struct Case {
    const char* name;
    std::function<void(const StoreHandle&, std::promise<void>&, std::shared_future<void>)> write;
  };
  const std::vector<Case> cases = {
      {"joined commit",
       [this](const StoreHandle& h, std::promise<void>& inside, std::shared_future<void> go_on) {
         auto step = h.one_commit();
         rename_task(*h.lock(), task_, "joined");
         inside.set_value();
         go_on.wait();
         step.commit();
       }},
      {"BEGIN IMMEDIATE under the guard",
       [this](const StoreHandle& h, std::promise<void>& inside, std::shared_future<void> go_on) {
         auto c = h.lock();
         exec(*c, "BEGIN IMMEDIATE");
         rename_task(*c, task_, "immediate");
         inside.set_value();
         go_on.wait();
         exec(*c, "COMMIT");
       }},
  };
  std::string before = "first";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::promise<void> inside, go_on;
    std::shared_future<void> released = go_on.get_future().share();
    std::thread writer([&] { k.write(h, inside, released); });
    inside.get_future().wait();
    EXPECT_EQ(title_read_beside(h), before) << "the read waited for the writer, or saw its open step";
    go_on.set_value();
    writer.join();
    before = get_task(*h.read(), task_).title;
    EXPECT_NE(before, "first");
    EXPECT_EQ(title_read_beside(h), before);
  }
}

// On the thread that holds the writer, a read is the writer's: it sees the step's own writes
// before their commit, and a write of the same thread is seen as soon as it committed.
TEST_F(ReadersTest, AReadOfTheWritingThreadSeesItsOwnWrites) {
  StoreHandle h = open_with_task();
  {
    auto step = h.one_commit();
    rename_task(*h.lock(), task_, "inside the step");
    EXPECT_EQ(get_task(*h.read(), task_).title, "inside the step");
  }
  {
    auto c = h.lock();
    in_transaction(*c, [&] {
      rename_task(*c, task_, "inside a transaction");
      EXPECT_EQ(get_task(*h.read(), task_).title, "inside a transaction");
    });
  }
  for (int i = 0; i < 20; ++i) {
    rename_task(*h.lock(), task_, "round " + std::to_string(i));
    EXPECT_EQ(get_task(*h.read(), task_).title, "round " + std::to_string(i));
  }
}

// The statements of one read see one snapshot, whatever commits between them; the next read
// sees the commit.
TEST_F(ReadersTest, OneReadSeesOneSnapshot) {
  StoreHandle h = open_with_task();
  {
    auto r = h.read();
    EXPECT_EQ(get_task(*r, task_).title, "first");
    std::thread([&] { rename_task(*h.lock(), task_, "second"); }).join();
    EXPECT_EQ(get_task(*r, task_).title, "first");
  }
  EXPECT_EQ(get_task(*h.read(), task_).title, "second");
}

// A write sent to a reader by mistake fails before it runs, naming the fault, and the reader
// goes on serving reads.
TEST_F(ReadersTest, AWriteThroughAReaderIsRefused) {
  StoreHandle h = open_with_task();
  std::thread([&] {
    auto r = h.read();
    try {
      rename_task(*r, task_, "never");
      ADD_FAILURE() << "the write went through";
    } catch (const AppError& e) {
      EXPECT_NE(e.text().find("a write was sent to a store reader"), std::string::npos) << e.text();
    }
    EXPECT_EQ(get_task(*r, task_).title, "first");
  }).join();
  EXPECT_EQ(get_task(*h.lock(), task_).title, "first");
}

// Readers on several threads beside a writer that commits in a loop: every read answers a
// title that was committed, and no reader sees the titles go back.
TEST_F(ReadersTest, ReadersBesideABusyWriterSeeCommitsInOrder) {
  StoreHandle h = open_with_task();
  constexpr int kWrites = 200;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kWrites; ++i) rename_task(*h.lock(), task_, std::to_string(i));
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> faults{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done) {
        const std::string title = get_task(*h.read(), task_).title;
        const int n = title == "first" ? 0 : std::stoi(title);
        if (n < last || n > kWrites) ++faults;
        last = n;
      }
      if (get_task(*h.read(), task_).title != std::to_string(kWrites)) ++faults;
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace tw::store
