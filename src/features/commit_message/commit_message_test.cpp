#include "features/commit_message/commit_message.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/core/core.h"
#include "git/run_git.h"
#include "support/testkit.h"

namespace tw::commit_message {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

TEST(ExtractCommitMessage, TagsFencesAndQuotes) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {"between the tags", "Sure!\n<commit_message>\nfix: a\n</commit_message>\nThanks", "fix: a"},
      {"no closing tag", "<commit_message>  feat: b \n", "feat: b"},
      {"no tags at all", "  chore: c  ", "chore: c"},
      {"fenced block", "```text\nfeat: d\n\nbody\n```", "feat: d\n\nbody"},
      {"fenced on one line", "```feat: e```", ""},
      {"double quotes", "\"fix: f\"", "fix: f"},
      {"single quotes inside tags", "<commit_message>'fix: g'</commit_message>", "fix: g"},
      {"one quotation mark alone", "\"", "\""},
      {"only white space", " \n\t ", ""},
      {"empty tags", "<commit_message></commit_message>", ""},
      {"not JSON, not tagged", "{not json", "{not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_commit_message(c.answer), c.want);
  }
}

TEST(BuildCommitMessagePrompt, WithAndWithoutHistory) {
  const std::string tail =
      "严格的输出要求:\n"
      "- 你的输出会被程序原样用作提交消息,任何多余文字都会破坏提交。\n"
      "- 必须把提交消息放在 <commit_message> 和 </commit_message> 之间,这两个标记之外不要输出任何字符。\n"
      "- 标记内只放提交消息本身:不要前言、解释、致谢、签名或署名行(例如 Co-Authored-By)、结尾备注,也不要复述本说明。\n"
      "- 不要使用 markdown、代码围栏(```)或用引号包裹消息;不要调用任何工具。\n"
      "\n正确示例:\n<commit_message>\nfeat: 简短标题\n</commit_message>\n";
  EXPECT_EQ(build_commit_message_prompt({}, "DIFF"),
            "本次将提交的更改(git diff):\nDIFF\n\n任务:根据上面的 diff 写一条 git 提交消息。\n\n" + tail);
  EXPECT_EQ(build_commit_message_prompt({"fix: one", "feat: two"}, "D\n"),
            "最近提交(从新到旧,你要模仿它们的风格、格式与语言):\nfix: one\nfeat: two\n\n"
            "本次将提交的更改(git diff):\nD\n\n\n"
            "任务:根据上面的 diff 写一条 git 提交消息,并严格模仿上面「最近提交」的风格、格式与语言。\n\n" +
                tail);
}

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = tw_temp_template("tw_cm_XXXXXX");
    root_ = ::mkdtemp(tmpl.data());
    for (auto [k, v] : {std::pair{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                        {"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                        {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.invalid"}}) {
      envs_.push_back(std::make_unique<ScopedEnv>(k, std::string(v)));
    }
    repo_ = root_ / "r";
    fs::create_directories(repo_);
    git::run_git(repo_, {"init", "-q", "-b", "main"});
  }
  void TearDown() override {
    envs_.clear();
    fs::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((repo_ / rel).parent_path());
    std::ofstream(repo_ / rel, std::ios::binary) << text;
  }
  fs::path root_, repo_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

TEST_F(CollectTest, NoCommitsNewFilesAndTheCap) {
  // No commit yet: "diff HEAD" fails, "diff" is used; subjects are empty.
  write("a.txt", "x\n");
  write("empty.txt", "");
  write("bin.dat", std::string("\xff\xfe", 2));
  git::run_git(repo_, {"add", "a.txt"});
  write("a.txt", "x\ny\n");
  const std::string diff = collect_commit_diff(repo_);
  EXPECT_NE(diff.find("+y"), std::string::npos);
  EXPECT_NE(diff.find("\n--- 新文件 empty.txt ---\n@@ -0,0 +1,0 @@\n"), std::string::npos);
  EXPECT_EQ(diff.find("bin.dat"), std::string::npos);  // not UTF-8: nothing to show
  EXPECT_TRUE(recent_commit_subjects(repo_, 20).empty());

  git::run_git(repo_, {"add", "-A"});
  git::run_git(repo_, {"commit", "-q", "-m", "first"});
  EXPECT_EQ(collect_commit_diff(repo_), "");
  EXPECT_EQ(recent_commit_subjects(repo_, 20), std::vector<std::string>{"first"});

  std::string big;
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";
  write("big.txt", big);  // ~30,000 bytes as a new file
  const std::string capped = collect_commit_diff(repo_);
  const std::string notice = "\n(diff 已截断，超过 24000 字符上限)\n";
  ASSERT_GT(capped.size(), notice.size());
  EXPECT_EQ(capped.substr(capped.size() - notice.size()), notice);
  EXPECT_LE(capped.size() - notice.size(), 24000u);
  EXPECT_EQ(capped[capped.size() - notice.size() - 1], '\n');

  fs::create_directories(root_ / "plain");
  EXPECT_THROW(collect_commit_diff(root_ / "plain"), AppError);
}

// New files whose names git would quote (outside ASCII, a quote, a leading blank, a line
// feed) are in the change text under their own names, with their lines.
TEST_F(CollectTest, NewFilesUnderTheirOwnNames) {
  const std::vector<std::string> names = {"中文.txt", "quote\"d.txt", " lead.txt", "new\nline.txt"};
  for (const auto& n : names) write(n, "x\n");
  const std::string diff = collect_commit_diff(repo_);
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_NE(diff.find("\n--- 新文件 " + n + " ---\n@@ -0,0 +1,1 @@\n+x\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace tw::commit_message
