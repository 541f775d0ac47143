// Shared by this room's tests: a temp folder with git isolated from the user's own
// configuration, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/core.h"
#include "git/run_git.h"
#include "support/testkit.h"

namespace tw::git::testing {

namespace fs = std::filesystem;

using testkit::ScopedEnv;
using testkit::write_file;

inline std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = tw_temp_template("tw_git_XXXXXX");
    root_ = ::mkdtemp(tmpl.data());
    // Tests must not see (or depend on) the developer's own git configuration.
    envs_.emplace_back(std::make_unique<ScopedEnv>("HOME", root_.string()));
    envs_.emplace_back(std::make_unique<ScopedEnv>("GIT_CONFIG_GLOBAL", "/dev/null"));
    envs_.emplace_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
    envs_.emplace_back(std::make_unique<ScopedEnv>("GIT_AUTHOR_NAME", "Test"));
    envs_.emplace_back(std::make_unique<ScopedEnv>("GIT_AUTHOR_EMAIL", "test@example.invalid"));
    envs_.emplace_back(std::make_unique<ScopedEnv>("GIT_COMMITTER_NAME", "Test"));
    envs_.emplace_back(std::make_unique<ScopedEnv>("GIT_COMMITTER_EMAIL", "test@example.invalid"));
  }
  void TearDown() override {
    envs_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A fresh repository on branch "main" under the temp root.
  fs::path make_repo(const std::string& name) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    run_git(dir, {"init", "-q", "-b", "main"});
    return dir;
  }
  void commit_all(const fs::path& repo, const std::string& msg) {
    run_git(repo, {"add", "-A"});
    run_git(repo, {"commit", "-q", "-m", msg});
  }
  // Commits "k" on main and on a branch "other" with different text, then merges "other":
  // the merge stops on the conflict in "k". True when it did stop.
  bool merge_into_a_conflict(const fs::path& repo) {
    write_file(repo / "k", "base\n");
    commit_all(repo, "base");
    run_git(repo, {"checkout", "-q", "-b", "other"});
    write_file(repo / "k", "other\n");
    commit_all(repo, "other");
    run_git(repo, {"checkout", "-q", "main"});
    write_file(repo / "k", "main\n");
    commit_all(repo, "main");
    try {
      run_git(repo, {"merge", "-q", "other"});
    } catch (const AppError&) {
      return true;
    }
    return false;
  }

  fs::path root_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

}  // namespace tw::git::testing
