#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "drivers/codex/codex.h"

namespace tw::codex {
namespace {

std::optional<ShellReadCommand> read(std::string path, std::optional<uint64_t> first = {},
                                     std::optional<uint64_t> last = {}) {
  return ShellReadCommand{std::move(path), first, last};
}

TEST(CodexReadCommands, Recognition) {
  struct Case {
    std::string command;
    std::optional<ShellReadCommand> want;
  };
  const std::optional<uint64_t> none;
  std::vector<Case> cases = {
      {"Get-Content src/a.rs", read("src/a.rs", 1)},
      {"sed -n '5,10p' a.txt", read("a.txt", 5, 10)},
      {"sed -n '7p' a.txt", read("a.txt", 7, 7)},
      {"sed -n \"+3,+4p\" a.txt", read("a.txt", 3, 4)},
      {"sed -n '10,5p' a.txt", std::nullopt},
      {"sed -n '5,10' a.txt", std::nullopt},
      {"sed -n '99999999999999999999p' a.txt", std::nullopt},
      {"$c = Get-Content 'b.txt'; for($n=20;$n -le 40;$n++){ \"$n: $($c[$n-1])\" }", read("b.txt", 20, 40)},
      {"$c = Get-Content b.txt; for($n=40;$n -le 20;$n++){ }", read("b.txt", 1)},
      {"Get-Content a.txt | Select-Object -Skip 10 -First 5", read("a.txt", 11, 15)},
      {"Get-Content a.txt | Select-Object -First 5", read("a.txt", 1, 5)},
      {"Get-Content a.txt | Select-Object -Skip 10", read("a.txt", 11)},
      {"Get-Content a.txt | ForEach-Object { $i++ }", read("a.txt", 1)},
      {"Get-Content -Raw x.md", read("x.md", 1)},
      {"Get-Content -Path x.md -TotalCount 5", std::nullopt},
      {"bash -lc 'cat x.py'", read("x.py", 1)},
      {"/bin/bash -lc \"sed -n '1,2p' notes.txt\"", read("notes.txt", 1, 2)},
      {"BASH -C 'head x'", read("x", 1)},
      {"cmd /c type x.py", read("x.py", 1)},
      {"\"C:\\Program Files\\PowerShell\\pwsh.exe\" -Command \"gc -Tail 5 log.txt\"", read("log.txt", none)},
      {"bash -lc", std::nullopt},
      {"cat a.txt > b.txt", std::nullopt},
      {"cat a.txt | head -20", read("a.txt", 1)},
      {"cd src && cat 'my file.txt'", read("'my", 1)},
      {"cat \"$F\" | wc -l", std::nullopt},
      {"ls; echo hi", std::nullopt},
      {"cat *.txt | head", read("*.txt", 1)},
      {"tail -n 50 log.txt", read("log.txt", none)},
      {"tail log.txt", read("log.txt", none)},
      {"tail -20 log.txt", read("log.txt", none)},
      {"head -n 3 a.txt", read("a.txt", 1)},
      {"head -20 a.txt", read("a.txt", 1)},
      {"cat -n a.txt", read("a.txt", none)},
      {"cat \"a b.txt\"", std::nullopt},
      {"cat \"ab.txt\"", read("ab.txt", 1)},
      {"cat -", std::nullopt},
      {"gc a.txt -TotalCount 3", read("a.txt", 1)},
      {"Get-Content -Tail 3 a.txt", read("a.txt", none)},
      {"nl -ba a.txt", read("a.txt", 1)},
      {"nl -b a a.txt", read("a.txt", 1)},
      {"nl a.txt", read("a.txt", 1)},
      {"awk 'NR>=3 && NR<=5' a.txt", read("a.txt", 1)},
      {"awk '{print $1}' a.txt", std::nullopt},
      {"awk 'NR<3' \"a.txt\"", read("a.txt", 1)},
      {"echo 'unbalanced", std::nullopt},
      {"bash -lc 'cat x", std::nullopt},
      {"   ", std::nullopt},
      {"make", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(classify_read_command(c.command), c.want);
  }
}

TEST(CodexReadCommands, AnnotatesToolInput) {
  struct Case {
    std::string command;
    Json want;
  };
  std::vector<Case> cases = {
      {"Get-Content src/a.rs", {{"command", "x"}, {"file_path", "src/a.rs"}, {"mapped_kind", "read"}}},
      {"sed -n '5,10p' a.txt",
       {{"command", "x"}, {"file_path", "a.txt"}, {"mapped_kind", "read"}, {"offset", 5}, {"limit", 5}}},
      {"sed -n '7p' a.txt", {{"command", "x"}, {"file_path", "a.txt"}, {"mapped_kind", "read"}, {"offset", 7}, {"limit", 0}}},
      {"make", {{"command", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Json input = {{"command", "x"}};
    annotate_codex_read_command(c.command, input);
    EXPECT_EQ(input, c.want);
  }
  Json not_object = Json::array();
  annotate_codex_read_command("cat a", not_object);
  annotate_codex_script_runner("node a", not_object);
  EXPECT_EQ(not_object, Json::array());
}

TEST(CodexReadCommands, ScriptRunners) {
  struct Case {
    std::string command;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"python3 x.py", "python"},
      {"C:\\Python\\PYTHON.EXE x.py", "python"},
      {"\"/usr/bin/nodejs\" a.js", "node"},
      {"cat x | node", "node"},
      {"cat x | 'deno' run -", "deno"},
      {"echo a\nfoo | ruby -e 'x'", "ruby"},
      {"bash -lc 'php -r 1'", "php"},
      {"make", std::nullopt},
      {"pythonista", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(detect_script_runner(c.command), c.want);
  }
}

TEST(CodexReadCommands, Unwrap) {
  EXPECT_EQ(unwrap_shell_wrapper("bash -lc 'cat x.py'"), "cat x.py");
  EXPECT_EQ(unwrap_shell_wrapper("zsh -c \"ls\""), "ls");
  EXPECT_EQ(unwrap_shell_wrapper("powershell.exe -command gc a"), "gc a");
  EXPECT_EQ(unwrap_shell_wrapper("cmd.exe /c 'x'"), "x");
  EXPECT_EQ(unwrap_shell_wrapper("bash -x 'cat'"), std::nullopt);
  EXPECT_EQ(unwrap_shell_wrapper("fish -c ls"), std::nullopt);
  EXPECT_EQ(unwrap_shell_wrapper("\"bash -lc ls"), std::nullopt);
  EXPECT_EQ(unwrap_shell_wrapper("bash -lc '"), "'");
}

TEST(CodexReadCommands, NormalizesOutput) {
  struct Case {
    std::string name;
    std::string command;
    std::string output;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain read numbered", "Get-Content src/a.rs", "a\nb\nc\n", "     1\ta\n     2\tb\n     3\tc"},
      {"range numbered from its start", "sed -n '5,6p' a.txt", "five\r\nsix", "     5\tfive\n     6\tsix"},
      {"listing form renumbered", "$c = Get-Content b.txt; for($n=20;$n -le 21;$n++){}", "20: x\n  21:\n",
       "    20\tx\n    21\t"},
      {"listing with an empty line is not a listing", "sed -n '1,3p' a", "1: x\n\n3: y", "     1\t1: x\n     2\t\n     3\t3: y"},
      {"execution wrapper cut", "cat a.txt", "Exit code: 0\nWall time: 0.1 seconds\nOutput:\nabc", "     1\tabc"},
      {"wrapper without output", "cat a.txt", "Exit code: 1\nWall time: 0 seconds\nOutput:", ""},
      {"tail stays plain", "tail -n 50 log.txt", "x\ny\n", "x\ny\n"},
      {"numbered cat stays plain", "cat -n a.txt", "     1\tx", "     1\tx"},
      {"select-object skip numbered from 11", "Get-Content a.txt | Select-Object -Skip 10", "k\nl", "    11\tk\n    12\tl"},
      {"not a read unchanged", "make", "1: x\n", "1: x\n"},
      {"empty output of a read", "cat a", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_codex_read_output(c.command, c.output), c.want);
  }
}

// Each recognised read form is also run with the real tool on a fixture file: the range
// the mapping reports must be exactly the lines the tool printed.
TEST(CodexReadCommands, RealToolsPrintWhatTheMappingSays) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tw-codex-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> lines;
  {
    std::ofstream f(dir / "f.txt");
    for (int i = 1; i <= 30; ++i) {
      lines.push_back("line " + std::to_string(i));
      f << lines.back() << "\n";
    }
  }
  auto run = [&](const std::string& command) {
    std::string full = "cd '" + dir.string() + "' && " + command;
    FILE* p = ::popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
  };
  auto expect_lines = [&](uint64_t first, uint64_t last) {
    std::string out;
    for (uint64_t i = first; i <= last; ++i) out += lines[i - 1] + "\n";
    return out;
  };
  auto numbered = [&](uint64_t first, uint64_t last) {
    std::string out;
    for (uint64_t i = first; i <= last; ++i) {
      if (i > first) out += "\n";
      std::string n = std::to_string(i);
      out += std::string(6 - n.size(), ' ') + n + "\t" + lines[i - 1];
    }
    return out;
  };
  struct Case {
    std::string command;
    uint64_t first, last;  // the lines the tool prints
  };
  std::vector<Case> cases = {
      {"sed -n '5,10p' f.txt", 5, 10}, {"sed -n '7p' f.txt", 7, 7},     {"cat f.txt", 1, 30},
      {"head f.txt", 1, 10},          {"head -n 3 f.txt", 1, 3},         {"head -4 f.txt", 1, 4},
      {"awk 'NR<=6' f.txt", 1, 6},    {"bash -lc 'cat f.txt'", 1, 30},  {"cat f.txt | head -20", 1, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = classify_read_command(c.command);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->path, "f.txt");
    ASSERT_TRUE(r->first_line.has_value());
    EXPECT_EQ(*r->first_line, c.first);
    if (r->last_line) { EXPECT_EQ(*r->last_line, c.last); }
    std::string printed = run(c.command);
    EXPECT_EQ(printed, expect_lines(c.first, c.last));
    EXPECT_EQ(normalize_codex_read_output(c.command, printed), numbered(c.first, c.last));
  }
  // The end of a file and nl's own numbering: the path is right and the text is what the
  // tool printed (tail unnumbered; nl's number column is numbered again, as for any read).
  for (std::string command : {"tail -n 5 f.txt", "tail -3 f.txt", "nl -ba f.txt"}) {
    SCOPED_TRACE(command);
    auto r = classify_read_command(command);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->path, "f.txt");
    std::string printed = run(command);
    if (command.starts_with("tail")) {
      EXPECT_FALSE(r->first_line.has_value());
      EXPECT_EQ(normalize_codex_read_output(command, printed), printed);
      EXPECT_TRUE(printed.ends_with(lines.back() + "\n"));
    } else {
      EXPECT_EQ(r->first_line, 1u);
      EXPECT_EQ(printed.substr(0, 13), "     1\tline 1");
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw::codex
