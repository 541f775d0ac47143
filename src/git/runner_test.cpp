#include <gtest/gtest.h>

#include "base/core/core.h"
#include "git/run_git.h"
#include "git/test_util.h"

namespace tw::git {
namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::ScopedEnv;
using testing::write_file;

TEST(DecodeUtf8Lossy, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii", "abc\n", "abc\n"},
      {"valid multibyte", "\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"truncated three-byte at end", "a\xE4\xB8", "a" + r},
      {"truncated then ascii", "\xE4\xB8z", r + "z"},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"latin-1 byte", "caf\xE9!", "caf" + r + "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_lossy(c.in), c.want);
  }
}

TEST_F(GitTest, RunGitAnswersStdoutUntrimmedAndStderrAsError) {
  const auto repo = make_repo("r");
  EXPECT_EQ(run_git(repo, {"rev-parse", "--is-inside-work-tree"}), "true\n");

  try {
    run_git(repo, {"checkout", "no-such-branch"});
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kGitCommand);
    EXPECT_EQ(std::string(e.what()),
              "git command failed: error: pathspec 'no-such-branch' did not match any file(s) "
              "known to git");
  }
  // A failure with nothing on stderr still says what failed, with nothing behind it.
  try {
    run_git(repo, {"rev-parse", "--verify", "--quiet", "nothing"});
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "git command failed: ");
  }
  // A refusal git writes to standard output alone is the reason.
  write_file(repo / "a.txt", "a\n");
  commit_all(repo, "one");
  try {
    run_git(repo, {"commit", "-m", "again"});
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("git command failed: On branch main", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("nothing to commit, working tree clean"), std::string::npos);
  }
}

TEST_F(GitTest, ErrorsForMissingGitMissingFolderAndNonRepository) {
  const auto repo = make_repo("r");
  const auto plain = root_ / "plain";
  fs::create_directories(plain);

  try {
    run_git(plain, {"status"});
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kGitCommand);
    EXPECT_NE(std::string(e.what()).find("not a git repository"), std::string::npos) << e.what();
  }
  EXPECT_THROW(require_git_repo(plain), AppError);
  try {
    require_git_repo(plain);
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "not a git repository");
  }
  EXPECT_NO_THROW(require_git_repo(repo));

  try {
    run_git(root_ / "gone", {"status"});
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "not found: folder " + (root_ / "gone").string());
  }

  fs::create_directories(root_ / "empty-bin");
  ScopedEnv path("PATH", (root_ / "empty-bin").string());
  try {
    run_git(repo, {"status"});
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kGitNotFound);
    EXPECT_EQ(std::string(e.what()), "git executable not found");
  }
}

TEST_F(GitTest, InheritedRepositoryVariablesDoNotRedirectGit) {
  const auto repo = make_repo("r");
  const auto other = make_repo("other");
  write_file(repo / "mine.txt", "x\n");
  ScopedEnv dir("GIT_DIR", (other / ".git").string());
  ScopedEnv index("GIT_INDEX_FILE", (root_ / "stray.index").string());

  run_git(repo, {"add", "mine.txt"});
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only"}), "mine.txt\n");
  EXPECT_FALSE(fs::exists(root_ / "stray.index"));
  ::unsetenv("GIT_DIR");
  EXPECT_EQ(run_git(other, {"diff", "--cached", "--name-only"}), "");
}

TEST_F(GitTest, PathsThatLookLikePathspecMagicAreLiteral) {
  const auto repo = make_repo("r");
  write_file(repo / ":(glob)*", "magic\n");
  write_file(repo / "a.txt", "a\n");
  write_file(repo / "b*", "star\n");

  run_git(repo, {"add", "--", ":(glob)*"});
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only", "-z"}), std::string(":(glob)*\0", 9));
  run_git(repo, {"reset", "-q"});
  run_git(repo, {"add", "--", "b*"});
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only", "-z"}), std::string("b*\0", 3));
}

}  // namespace
}  // namespace tw::git
