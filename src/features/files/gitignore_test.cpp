#include "features/files/gitignore.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/process.h"
#include "support/testkit.h"

namespace tw::files {
namespace {

namespace fs = std::filesystem;

// What `git check-ignore` says of each path under the rules of one root .gitignore.
std::map<std::string, bool> git_says(const fs::path& repo, const std::vector<std::string>& paths) {
  platform::SpawnOptions o;
  o.program = "git";
  o.args = {"-c", "core.excludesFile=/dev/null", "check-ignore", "--no-index", "-v", "-n"};
  for (const auto& p : paths) o.args.push_back(p);
  o.cwd = repo;
  o.env.set("GIT_CONFIG_NOSYSTEM", "1");
  auto r = platform::run_to_completion(o, std::chrono::seconds(20));
  std::map<std::string, bool> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // "source:line:pattern<TAB>path"; "::<TAB>path" when nothing matched.
    size_t tab = line.find('\t');
    std::string head = line.substr(0, tab);
    std::string pattern = head.substr(head.find(':', head.find(':') + 1) + 1);
    out[line.substr(tab + 1)] = !pattern.empty() && pattern[0] != '!';
  }
  return out;
}

TEST(IgnoreRules, AgreesWithGitCheckIgnore) {
  struct Path {
    std::string rel;
    bool dir;
  };
  struct Case {
    const char* rules;
    std::vector<Path> paths;
  };
  const Case cases[] = {
      {"*.log\n", {{"a.log", false}, {"dir/b.log", false}, {"a.logx", false}, {"log", false}}},
      {"/build\n", {{"build", true}, {"src/build", true}, {"build/x", false}}},
      {"build/\n", {{"build", true}, {"src/build", true}, {"sub/build", false}}},
      {"doc/*.txt\n", {{"doc/a.txt", false}, {"doc/sub/a.txt", false}, {"a.txt", false}}},
      {"**/foo\n", {{"foo", false}, {"a/b/foo", false}, {"afoo", false}}},
      {"a/**/b\n", {{"a/b", false}, {"a/x/b", false}, {"a/x/y/b", false}, {"ab", false}}},
      {"abc/**\n", {{"abc/x", false}, {"abc/d/e", false}, {"abc", true}}},
      {"*.o\n!important.o\n", {{"x.o", false}, {"important.o", false}, {"d/important.o", false}}},
      {"foo?\n", {{"foo1", false}, {"foo", false}, {"foo12", false}}},
      {"[a-c]*.txt\n", {{"a.txt", false}, {"b1.txt", false}, {"d.txt", false}}},
      {"[!a]x\n", {{"bx", false}, {"ax", false}}},
      {"\\#hash\n\\!bang\n", {{"#hash", false}, {"!bang", false}}},
      {"# comment\n\n   \nplain   \n", {{"plain", false}, {"# comment", false}}},
      {"/a/b\n", {{"a/b", false}, {"x/a/b", false}}},
      {"d/\n", {{"d/e/f", false}, {"d", true}}},
      {"*.txt\n!/keep.txt\n", {{"keep.txt", false}, {"sub/keep.txt", false}}},
      {"a\\*b\n", {{"a*b", false}, {"axb", false}}},
      {"*\n!*/\n!*.md\n", {{"x.md", false}, {"x.rs", false}, {"docs", true}}},
      {"Build\n", {{"build", false}, {"Build", false}}},
      {"a*b*c*d*e*f*g\n", {{"aXbXcXdXeXfXg", false}, {"abcdefX", false}}},
      {"**/dist/**\n", {{"dist/x", false}, {"p/dist/y/z", false}, {"distx/y", false}}},
      {"[[:digit:]]*\n", {{"1abc", false}, {"abc", false}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    testkit::TempDir repo("tw-gitignore");
    testkit::git(repo.path(), {"init", "-q"});
    testkit::write_file(repo / ".gitignore", c.rules);
    std::vector<std::string> names;
    for (const auto& p : c.paths) {
      if (p.dir) fs::create_directories(repo / p.rel);
      else testkit::write_file(repo / p.rel, "");
      names.push_back(p.rel);
    }
    auto git = git_says(repo.path(), names);
    IgnoreRules rules;
    rules.add_lines(c.rules);
    for (const auto& p : c.paths) {
      SCOPED_TRACE(p.rel);
      ASSERT_TRUE(git.count(p.rel)) << "git gave no line for it";
      EXPECT_EQ(rules.is_ignored(p.rel, p.dir), git[p.rel]);
    }
    ++n;
  }
  EXPECT_EQ(n, static_cast<int>(std::size(cases)));
}

// Where the tree deliberately differs from git: every rule reads from the root, and a
// negation re-includes a file below an ignored folder.
TEST(IgnoreRules, TreeOwnRules) {
  IgnoreRules rules;
  rules.add_lines("node_modules/\n!keep.txt\n");
  EXPECT_TRUE(rules.is_ignored("node_modules", true));
  EXPECT_TRUE(rules.is_ignored("node_modules/pkg/index.js", false));
  EXPECT_FALSE(rules.is_ignored("node_modules/keep.txt", false));
  IgnoreRules crlf;
  crlf.add_lines("\xEF\xBB\xBF*.tmp\r\nbin/\r\n");
  EXPECT_TRUE(crlf.is_ignored("x.tmp", false));
  EXPECT_TRUE(crlf.is_ignored("bin", true));
  EXPECT_FALSE(crlf.is_ignored("bin", false));
  IgnoreRules broken;
  broken.add_lines("[abc\n");
  EXPECT_FALSE(broken.is_ignored("a", false));
  EXPECT_FALSE(broken.is_ignored("[abc", false));
}

}  // namespace
}  // namespace tw::files
