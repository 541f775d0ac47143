#include "base/config_files/toml_doc.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/config_files/toml_cst.h"
#include "base/config_files/toml_test_util.h"
#include "base/core/core.h"

namespace tw::config_files {
namespace {

using namespace testing;  // NOLINT
using V = TomlValue;
using Kind = TomlValue::Kind;
using Form = TomlValue::TableForm;

const char* const kCorpus[] = {"codex_config.toml", "kimi_config.toml", "small_edge.toml", "no_eol.toml"};

TEST(TomlDocTest, CorpusRoundTripsByteForByteAndReadsLikeTomlpp) {
  for (const char* name : kCorpus) {
    for (bool crlf : {false, true}) {
      SCOPED_TRACE(std::string(name) + (crlf ? " (CRLF)" : " (LF)"));
      std::string text = fixture(name);
      ASSERT_FALSE(text.empty());
      if (crlf) text = to_crlf(text);
      TomlDocument doc = TomlDocument::parse(text);
      EXPECT_EQ(doc.to_string(), text);
      EXPECT_EQ(canon(*doc.get({})), tomlpp_canon(text));
      TomlDocument copy = doc;
      EXPECT_EQ(copy.to_string(), text);
    }
  }
}

TEST(TomlDocTest, ByteOrderMarkAndEmptyInputsRoundTrip) {
  for (std::string text : {std::string("\xEF\xBB\xBF" "a = 1\n"), std::string(""), std::string("\n\n"),
                           std::string("   "), std::string("# only a comment")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(TomlDocument::parse(text).to_string(), text);
  }
}

TEST(TomlDocTest, InvalidDocumentsAreRefusedNamingTheLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* where;
  };
  const Case cases[] = {
      {"duplicate key", "a = 1\nb = 2\na = 3\n", "line 3"},
      {"table twice", "[t]\nx = 1\n\n[t]\ny = 2\n", "line 4"},
      {"header over dotted table", "[a]\nb.c = 1\n[a.b]\n", "line 3"},
      {"dotted key into a header table", "[a.b]\nx = 1\n[a]\nb.y = 2\n", "line 4"},
      {"key into inline table", "t = { a = 1 }\n[t.b]\n", "line 2"},
      {"array of tables over a static array", "x = []\n[[x]]\n", "line 2"},
      {"missing equals", "ok = 1\nkey \"v\"\n", "line 2, column 5"},
      {"unterminated string", "a = \"abc\nb = 1\n", "line 1"},
      {"unterminated array", "a = [1, 2\n", "line 2"},
      {"trailing comma in inline table", "a = { x = 1, }\n", "line 1"},
      {"line end in inline table", "a = { x = 1,\n y = 2 }\n", "line 1"},
      {"leading zero", "\n\nn = 012\n", "line 3"},
      {"bad date", "d = 2023-02-29\n", "line 1"},
      {"bad escape", "s = \"\\q\"\n", "line 1"},
      {"two values on a line", "a = 1 b = 2\n", "line 1"},
      {"bare carriage return", "a = 1\rb = 2\n", "line 1"},
      {"invalid UTF-8", "a = 1\nb = \"\xff\"\n", "line 2"},
      {"control character in comment", "a = 1 # \x01\n", "line 1"},
      {"unknown value", "a = yes\n", "line 1"},
      {"header not closed", "[a\n", "line 1"},
      // Found by fuzzing: nesting ran the parser's stack out (a crash, not an error).
      {"arrays nested too deep", "a = " + std::string(300, '[') + std::string(300, ']') + "\n", "nested deeper than 256"},
      {"inline tables nested too deep", "a = " + [] {
         std::string t;
         for (int i = 0; i < 300; ++i) t += "{ b = ";
         return t + "1" + std::string(300, '}');
       }() + "\n", "nested deeper than 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TomlDocument::parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const TomlParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
    }
    EXPECT_TRUE(tomlpp_canon(c.text).contains("toml++ refused")) << "toml++ accepts it too";
  }
}

TEST(TomlDocTest, NestingUpToTheLimitReadsAndDeeperIsAnError) {
  // As deep as toml++ goes: 256 values inside one another.
  const std::string deepest = "a = " + std::string(255, '[') + "1" + std::string(255, ']') + "\n";
  TomlDocument doc = TomlDocument::parse(deepest);
  EXPECT_EQ(doc.to_string(), deepest);
  EXPECT_EQ(canon(*doc.get({})), tomlpp_canon(deepest));
  EXPECT_THROW(TomlDocument::parse("a = " + std::string(256, '[') + "1" + std::string(256, ']') + "\n"),
               TomlParseError);
  // Deep enough to overflow the stack of a plain build before the limit existed.
  EXPECT_THROW(cst::parse_value_text(std::string(2'000'000, '[')), cst::ParseError);
  // Dotted parts are levels too: each table kept the names above it, so a long dotted key
  // took memory by the square of its length (gigabytes for a 200 KB line).
  auto dotted = [](int parts) {
    std::string k = "a";
    for (int i = 1; i < parts; ++i) k += ".a";
    return k;
  };
  EXPECT_NO_THROW(TomlDocument::parse(dotted(256) + " = 1\n"));
  EXPECT_NO_THROW(TomlDocument::parse("[" + dotted(256) + "]\n" + dotted(256) + " = 1\n"));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a dotted key", dotted(257) + " = 1\n"},
      {"a header", "[" + dotted(257) + "]\n"},
      {"an array of tables", "[[" + dotted(100'000) + "]]\n"},
      {"a key and its value", dotted(200) + " = " + std::string(58, '[') + std::string(58, ']') + "\n"},
      {"keys inside inline tables", [&] {
         std::string t = "x = ";
         for (int i = 0; i < 30; ++i) t += "{ " + dotted(10) + " = ";
         return t + "1" + std::string(30, '}') + "\n";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TomlDocument::parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const TomlParseError& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than 256 levels"), std::string::npos) << e.what();
    }
  }
}

TEST(TomlDocTest, ReadsValuesAndTableForms) {
  TomlDocument doc = TomlDocument::parse(fixture("codex_config.toml"));
  EXPECT_EQ(*doc.get({"model"})->as_string(), "gpt-5-codex");
  EXPECT_EQ(*doc.get({"model_provider"})->as_string(), "openai");
  EXPECT_EQ(*doc.get({"project_doc_max_bytes"})->as_integer(), 0x8000);
  EXPECT_EQ(*doc.get({"history", "max_bytes"})->as_integer(), 10485760);
  EXPECT_EQ(doc.get({"history"})->form(), Form::kDotted);
  EXPECT_EQ(doc.get({"mcp_servers"})->form(), Form::kImplicit);
  EXPECT_EQ(doc.get({"mcp_servers", "github"})->form(), Form::kHeader);
  EXPECT_TRUE(doc.get({"mcp_servers", "github", "env"})->is_inline_table());
  EXPECT_EQ(*doc.get({"mcp_servers", "github", "args", 1})->as_string(), "@modelcontextprotocol/server-github");
  EXPECT_EQ(*doc.get({"mcp_servers", "github", "startup_timeout_sec"})->as_float(), 20.5);
  EXPECT_FALSE(*doc.get({"mcp_servers", "github", "enabled"})->as_boolean());
  EXPECT_EQ(*doc.get({"mcp_servers", "docs", "http_headers", "X-Workspace"})->as_string(), "tarn");
  EXPECT_EQ(*doc.get({"profiles", "深夜", "model"})->as_string(), "o3");
  EXPECT_EQ(*doc.get({"profiles", "review", "developer_instructions"})->as_string(),
            "Review only.\nNever \"fix\" anything — report it.Keep it short.\n");
  EXPECT_EQ(*doc.get({"profiles", "review", "experimental_instructions_file"})->as_string(),
            "C:\\Users\\dev\\review-instructions.md");
  auto hooks = doc.get({"hooks", "PreToolUse"});
  ASSERT_TRUE(hooks && hooks->is_array_of_tables());
  EXPECT_EQ(hooks->elements().size(), 2u);
  EXPECT_EQ(*doc.get({"hooks", "PreToolUse", 0, "hooks", 0, "timeout"})->as_integer(), 30);
  EXPECT_TRUE(doc.get({"marketplaces", "tarn-market", "last_updated"})->is_datetime());
  EXPECT_EQ(*doc.get({"projects", "/home/dev/src/ünïcode-プロジェクト", "ключ"})->as_string(), "значение");
  // Entries come in document order.
  std::vector<std::string> servers;
  TomlValue table = *doc.get({"mcp_servers"});
  for (const auto& [k, v] : table.entries()) servers.push_back(k);
  EXPECT_EQ(servers, (std::vector<std::string>{"github", "docs", "file system"}));
  EXPECT_FALSE(doc.get({"mcp_servers", "nope"}));
  EXPECT_FALSE(doc.get({"model", "x"}));
  EXPECT_FALSE(doc.get({"hooks", "PreToolUse", 5}));

  TomlDocument kimi = TomlDocument::parse(fixture("kimi_config.toml"));
  EXPECT_EQ(kimi.get({"models"})->form(), Form::kHeader);
  EXPECT_TRUE(kimi.get({"models", "kimi-code/k3-256k"})->is_inline_table());
  EXPECT_TRUE(kimi.get({"models", "kimi-code/k3"})->is_table());
  EXPECT_TRUE(kimi.get({"hooks"})->is_array_of_tables());
}

// One edit on one fixture: the lines it may remove and add, and values to check after.
struct EditCase {
  const char* name;
  const char* fixture;
  std::function<void(TomlDocument&)> edit;
  std::vector<std::string> removed;
  std::vector<std::string> added;
  std::vector<std::pair<TomlPath, std::optional<V>>> expect;
};

void run_edit_cases(const std::vector<EditCase>& cases) {
  for (const auto& c : cases) {
    for (bool crlf : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (crlf ? " (CRLF)" : " (LF)"));
      std::string before = fixture(c.fixture);
      if (crlf) before = to_crlf(before);
      TomlDocument doc = TomlDocument::parse(before);
      c.edit(doc);
      std::string after = doc.to_string();
      LineDiff d = diff_lines(before, after);
      // Repeated lines can pair up either way, so the lines are compared as sets.
      auto want = [&](std::vector<std::string> lines) {
        for (auto& l : lines) {
          if (crlf && !l.empty() && l.back() == '\n') l.insert(l.size() - 1, "\r");
        }
        std::sort(lines.begin(), lines.end());
        return lines;
      };
      std::sort(d.removed.begin(), d.removed.end());
      std::sort(d.added.begin(), d.added.end());
      EXPECT_EQ(d.removed, want(c.removed)) << after;
      EXPECT_EQ(d.added, want(c.added)) << after;
      // The printed text is valid TOML, toml++ agrees with our reading of it, and it
      // parses back to the same text.
      EXPECT_EQ(tomlpp_canon(after), canon(*doc.get({})));
      EXPECT_EQ(TomlDocument::parse(after).to_string(), after);
      for (const auto& [path, value] : c.expect) {
        auto got = TomlDocument::parse(after).get(path);
        if (!value) {
          EXPECT_FALSE(got.has_value());
        } else {
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(canon(*got), canon(*value));
        }
      }
    }
  }
}

TEST(TomlDocTest, ValueEditsChangeOnlyTheirLines) {
  std::vector<EditCase> cases = {
      {"replace a string, keep the comment and spacing", "codex_config.toml",
       [](TomlDocument& d) { d.set({"model"}, V::string("o3")); },
       {"model = \"gpt-5-codex\"            # default model\n"},
       {"model = \"o3\"            # default model\n"},
       {{{"model"}, V::string("o3")}}},
      {"literal quotes stay literal", "codex_config.toml",
       [](TomlDocument& d) { d.set({"model_provider"}, V::string("azure-east")); },
       {"model_provider = 'openai'\n"},
       {"model_provider = 'azure-east'\n"},
       {}},
      {"setting the same value changes nothing", "codex_config.toml",
       [](TomlDocument& d) {
         d.set({"project_doc_max_bytes"}, V::integer(0x8000));
         d.set({"shell_environment_policy", "exclude"},
               V::array({V::string("AWS_*"), V::string("AZURE_*"), V::string("GITHUB_TOKEN")}));
       },
       {},
       {},
       {}},
      {"switch a server on", "codex_config.toml",
       [](TomlDocument& d) { d.set({"mcp_servers", "github", "enabled"}, V::boolean(true)); },
       {"enabled = false\n"},
       {"enabled = true\n"},
       {{{"mcp_servers", "github", "enabled"}, V::boolean(true)}}},
      {"new key goes after the table's last key", "codex_config.toml",
       [](TomlDocument& d) { d.set({"mcp_servers", "docs", "enabled"}, V::boolean(false)); },
       {},
       {"enabled = false\n"},
       {{{"mcp_servers", "docs", "url"}, V::string("http://127.0.0.1:8931/mcp")}}},
      {"dotted keys: change one, add a sibling next to it", "codex_config.toml",
       [](TomlDocument& d) {
         d.set({"history", "max_bytes"}, V::integer(1024));
         d.set({"history", "compact"}, V::boolean(true));
       },
       {"history.max_bytes = 10_485_760\n"},
       {"history.max_bytes = 1024\n", "history.compact = true\n"},
       {{{"history", "persistence"}, V::string("save-all")}}},
      {"an array keeps its multi-line layout", "codex_config.toml",
       [](TomlDocument& d) {
         d.set({"shell_environment_policy", "exclude"},
               V::array({V::string("AWS_*"), V::string("GCP_*"), V::string("GITHUB_TOKEN"), V::string("X")}));
       },
       {"  \"AZURE_*\",\n"},
       {"  \"GCP_*\",\n", "  \"X\",\n"},
       {}},
      {"inline table: change, drop and add entries on its one line", "codex_config.toml",
       [](TomlDocument& d) {
         d.set({"shell_environment_policy", "set"},
               V::inline_table({{"PATH", V::string("/bin")}, {"EDITOR", V::string("vi")}}));
       },
       {"set = { PATH = \"/usr/local/bin:/usr/bin\", LANG = \"C.UTF-8\" }\n"},
       {"set = { PATH = \"/bin\", EDITOR = \"vi\" }\n"},
       {{{"shell_environment_policy", "set", "LANG"}, std::nullopt}}},
      {"a key inside an inline table entry", "kimi_config.toml",
       [](TomlDocument& d) { d.set({"models", "kimi-code/k3-256k", "default_effort"}, V::string("max")); },
       {"\"kimi-code/k3-256k\" = { provider = \"managed:kimi-code\", model = \"k3-256k\", max_context_size = "
        "262144 }\n"},
       {"\"kimi-code/k3-256k\" = { provider = \"managed:kimi-code\", model = \"k3-256k\", max_context_size = "
        "262144, default_effort = \"max\" }\n"},
       {{{"models", "kimi-code/k3-256k", "default_effort"}, V::string("max")}}},
      {"thinking depth of a built-in model", "kimi_config.toml",
       [](TomlDocument& d) { d.set({"models", "kimi-code/k3", "default_effort"}, V::string("high")); },
       {},
       {"default_effort = \"high\"\n"},
       {{{"models", "kimi-code/k3", "default_effort"}, V::string("high")},
        {{"models", "kimi-code/k3", "model"}, V::string("k3")}}},
      {"Unicode key under a literal-quoted header", "codex_config.toml",
       [](TomlDocument& d) { d.set({"projects", "/home/dev/src/ünïcode-プロジェクト", "ключ"}, V::string("ок")); },
       {"\"ключ\" = 'значение'\n"},
       {"\"ключ\" = 'ок'\n"},
       {}},
      {"remove a key", "codex_config.toml",
       [](TomlDocument& d) { EXPECT_TRUE(d.remove({"mcp_servers", "github", "env"})); },
       {"env = { GITHUB_PERSONAL_ACCESS_TOKEN = \"ghp_example\" }\n"},
       {},
       {{{"mcp_servers", "github", "env"}, std::nullopt}}},
      {"remove an inline table entry", "codex_config.toml",
       [](TomlDocument& d) { EXPECT_TRUE(d.remove({"mcp_servers", "docs", "http_headers", "Authorization"})); },
       {"http_headers = {\"Authorization\" = \"Bearer token\", \"X-Workspace\"=\"tarn\"}\n"},
       {"http_headers = {\"X-Workspace\"=\"tarn\"}\n"},
       {}},
      {"a value of another kind replaces the old one on its line", "codex_config.toml",
       [](TomlDocument& d) { d.set({"notify"}, V::integer(3)); },
       {"notify = [\"notify-send\", \"Codex\", \"turn complete\"]\n"},
       {"notify = 3\n"},
       {}},
      {"file without a final line end keeps it that way", "no_eol.toml",
       [](TomlDocument& d) { d.set({"t", "added"}, V::integer(1)); },
       {"k = \"v\""},
       {"k = \"v\"\n", "added = 1"},
       {}},
      {"multi-line string stays multi-line", "codex_config.toml",
       [](TomlDocument& d) { d.set({"profiles", "review", "developer_instructions"}, V::string("One.\nTwo.\n")); },
       {"Review only.\n", "Never \"fix\" anything — report it.\\\n", "  Keep it short.\n"},
       {"One.\n", "Two.\n"},
       {{{"profiles", "review", "developer_instructions"}, V::string("One.\nTwo.\n")}}},
  };
  run_edit_cases(cases);
}

TEST(TomlDocTest, TableEditsChangeOnlyTheirLines) {
  V server = V::table({{"command", V::string("npx")},
                       {"args", V::array({V::string("-y"), V::string("pkg")})},
                       {"env", V::inline_table({{"K", V::string("v")}})}});
  std::vector<EditCase> cases = {
      {"new server table after the last server", "codex_config.toml",
       [&](TomlDocument& d) { d.set({"mcp_servers", "new one"}, server); },
       {},
       {"[mcp_servers.\"new one\"]\n", "command = \"npx\"\n", "args = [\"-y\", \"pkg\"]\n", "env = { K = \"v\" }\n",
        "\n"},
       {{{"mcp_servers", "new one", "args", 1}, V::string("pkg")},
        {{"mcp_servers", "github", "command"}, V::string("npx")}}},
      {"key below a missing table creates its section", "codex_config.toml",
       [](TomlDocument& d) { d.set({"mcp_servers", "fresh", "url"}, V::string("http://127.0.0.1:1/mcp")); },
       {},
       {"[mcp_servers.fresh]\n", "url = \"http://127.0.0.1:1/mcp\"\n", "\n"},
       {}},
      {"remove a server with its lines", "codex_config.toml",
       [](TomlDocument& d) { EXPECT_TRUE(d.remove({"mcp_servers", "docs"})); },
       {"[mcp_servers.docs]\n", "url = \"http://127.0.0.1:8931/mcp\"   # local docs server\n",
        "http_headers = {\"Authorization\" = \"Bearer token\", \"X-Workspace\"=\"tarn\"}\n", "\n"},
       {},
       {{{"mcp_servers", "docs"}, std::nullopt}}},
      {"comment right above a removed header goes with it", "codex_config.toml",
       [](TomlDocument& d) { EXPECT_TRUE(d.remove({"mcp_servers", "file system"})); },
       {"# Files, with a comment line right above the header\n", "[mcp_servers.\"file system\"]\n",
        "command = \"mcp-fs\"\n", "args = [\n", "    \"--root\", \"/home/dev/src\",\n", "    \"--read-only\",\n",
        "]\n", "tool_timeout_sec = 1e2\n", "\n"},
       {},
       {}},
      {"replace a section table: header and its comment stay", "codex_config.toml",
       [](TomlDocument& d) { d.set({"profiles", "深夜"}, V::table({{"model", V::string("gpt-5")}})); },
       {"model = \"o3\"\n", "approval_policy = \"never\"\n", "model_verbosity = \"low\"\n"},
       {"model = \"gpt-5\"\n"},
       {{{"profiles", "深夜", "approval_policy"}, std::nullopt}}},
      {"value into an implied table gives it a header above its sub-tables", "codex_config.toml",
       [](TomlDocument& d) { d.set({"plugins", "auto_update"}, V::boolean(false)); },
       {},
       {"[plugins]\n", "auto_update = false\n", "\n"},
       {{{"plugins", "notes@tarn-market", "enabled"}, V::boolean(false)}}},
      {"root key in a file that starts with a table", "kimi_config.toml",
       [](TomlDocument& d) {
         EXPECT_TRUE(d.remove({"default_model"}));
         d.set({"default_thinking"}, V::boolean(true));
       },
       {"default_model = \"kimi-code/k3\"\n"},
       {"default_thinking = true\n"},
       {}},
      {"plugins table entry: set enabled in place", "codex_config.toml",
       [](TomlDocument& d) { d.set({"plugins", "notes@tarn-market", "enabled"}, V::boolean(true)); },
       {"enabled = false\n"},
       {"enabled = true\n"},
       {}},
  };
  run_edit_cases(cases);
}

TEST(TomlDocTest, ArrayOfTablesEdits) {
  V group = V::table({{"matcher", V::string("Write")},
                      {"hooks", V::array_of_tables({V::table({{"type", V::string("command")},
                                                              {"command", V::string("fmt")}})})}});
  V kimi_hook = V::table({{"event", V::string("Stop")}, {"command", V::string("bell")}});
  std::vector<EditCase> cases = {
      {"append a hook group after the event's last group", "codex_config.toml",
       [&](TomlDocument& d) { EXPECT_EQ(d.append_table({"hooks", "PreToolUse"}, group), 2u); },
       {},
       {"[[hooks.PreToolUse]]\n", "matcher = \"Write\"\n", "\n", "[[hooks.PreToolUse.hooks]]\n",
        "type = \"command\"\n", "command = \"fmt\"\n", "\n"},
       {{{"hooks", "PreToolUse", 2, "hooks", 0, "command"}, V::string("fmt")},
        {{"hooks", "PreToolUse", 1, "matcher"}, V::string("apply_patch")}}},
      {"remove the first group with its handler sections", "codex_config.toml",
       [](TomlDocument& d) { EXPECT_TRUE(d.remove({"hooks", "PreToolUse", 0})); },
       {"[[hooks.PreToolUse]]\n", "matcher = \"Bash\"\n", "\n", "  [[hooks.PreToolUse.hooks]]\n",
        "  type = \"command\"\n", "  command = \"~/.codex/hooks/check.sh\"\n", "  timeout = 30\n", "\n"},
       {},
       {{{"hooks", "PreToolUse", 0, "matcher"}, V::string("apply_patch")},
        {{"hooks", "PreToolUse", 1}, std::nullopt}}},
      {"handlers replaced one for one keep the comment above them", "codex_config.toml",
       [](TomlDocument& d) {
         d.set({"hooks", "PreToolUse", 1, "hooks"},
               V::array_of_tables({V::table({{"type", V::string("command")}, {"command", V::string("lint2")}})}));
       },
       {"command = \"lint-patch\"\n"},
       {"command = \"lint2\"\n"},
       {}},
      {"a different handler count drops the old comments", "codex_config.toml",
       [](TomlDocument& d) {
         d.set({"hooks", "PreToolUse", 1, "hooks"},
               V::array_of_tables({V::table({{"type", V::string("command")}, {"command", V::string("a")}}),
                                   V::table({{"type", V::string("command")}, {"command", V::string("b")}})}));
       },
       {"# second handler keeps its comment\n", "command = \"lint-patch\"\n"},
       {"command = \"a\"\n", "\n", "[[hooks.PreToolUse.hooks]]\n", "type = \"command\"\n", "command = \"b\"\n"},
       {{{"hooks", "PreToolUse", 1, "hooks", 1, "command"}, V::string("b")}}},
      {"removing the only element removes the key", "kimi_config.toml",
       [](TomlDocument& d) {
         EXPECT_TRUE(d.remove({"hooks", 1}));
         EXPECT_TRUE(d.remove({"hooks", 0}));
       },
       {"\n", "[[hooks]]\n", "event = \"PreToolUse\"\n", "matcher = \"Bash\"\n",
        "command = \"node ~/.kimi-code/hooks/check-bash.mjs\"\n", "timeout = 5\n", "\n", "[[hooks]]\n",
        "event = \"Stop\"\n", "command = \"notify-send kimi done\"\n"},
       {},
       {{{"hooks"}, std::nullopt}, {{"permission", "rules", 1, "decision"}, V::string("deny")}}},
      {"kimi hooks rewritten from entries", "kimi_config.toml",
       [&](TomlDocument& d) {
         EXPECT_TRUE(d.remove({"hooks"}));
         d.set({"hooks"}, V::array_of_tables({kimi_hook}));
       },
       {"event = \"PreToolUse\"\n", "matcher = \"Bash\"\n", "command = \"node ~/.kimi-code/hooks/check-bash.mjs\"\n",
        "timeout = 5\n", "\n", "[[hooks]]\n", "command = \"notify-send kimi done\"\n"},
       {"command = \"bell\"\n"},
       {{{"hooks", 0, "command"}, V::string("bell")}, {{"hooks", 1}, std::nullopt}}},
      {"append to a top-level array of tables", "kimi_config.toml",
       [&](TomlDocument& d) { EXPECT_EQ(d.append_table({"hooks"}, kimi_hook), 2u); },
       {},
       {"\n", "[[hooks]]\n", "event = \"Stop\"\n", "command = \"bell\"\n"},
       {{{"hooks", 2, "command"}, V::string("bell")}}},
  };
  run_edit_cases(cases);
}

TEST(TomlDocTest, FirstHookGroupInEmptyAndBareHeaderFiles) {
  V group = V::table({{"matcher", V::string("")},
                      {"hooks", V::array_of_tables({V::table({{"type", V::string("command")}})})}});
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"empty file", "",
       "[[hooks.Stop]]\nmatcher = \"\"\n\n[[hooks.Stop.hooks]]\ntype = \"command\"\n"},
      {"bare [hooks] header is dropped", "model = \"x\"\n\n[hooks]\n\n[other]\nk = 1\n",
       "model = \"x\"\n\n[[hooks.Stop]]\nmatcher = \"\"\n\n[[hooks.Stop.hooks]]\ntype = \"command\"\n\n[other]\nk = "
       "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TomlDocument doc = TomlDocument::parse(c.before);
    if (doc.contains({"hooks"})) doc.make_implicit({"hooks"});
    EXPECT_EQ(doc.append_table({"hooks", "Stop"}, group), 0u);
    EXPECT_EQ(doc.to_string(), c.after);
    EXPECT_EQ(tomlpp_canon(doc.to_string()), canon(*doc.get({})));
  }
}

TEST(TomlDocTest, NewDocumentBuiltFromNothing) {
  TomlDocument doc;
  doc.set({"model"}, V::string("o3"));
  doc.set({"mcp_servers", "github", "command"}, V::string("npx"));
  doc.set({"mcp_servers", "github", "args"}, V::array({V::string("-y"), V::string("a \"b\"")}));
  doc.set({"mcp_servers", "github", "env"}, V::inline_table({{"A B", V::string("1")}}));
  doc.set({"t", "when"}, V::datetime("2024-01-02T03:04:05Z"));
  doc.set({"t", "ratio"}, V::floating(2));
  doc.set({"t", "odd"}, V::string("tab\tnl\nctl\x01"));
  EXPECT_EQ(doc.to_string(),
            "model = \"o3\"\n\n[mcp_servers.github]\ncommand = \"npx\"\nargs = [\"-y\", 'a \"b\"']\n"
            "env = { \"A B\" = \"1\" }\n\n[t]\nwhen = 2024-01-02T03:04:05Z\nratio = 2.0\n"
            "odd = \"tab\\tnl\\nctl\\u0001\"\n");
  EXPECT_EQ(tomlpp_canon(doc.to_string()), canon(*doc.get({})));
  EXPECT_EQ(*doc.get({"t", "odd"})->as_string(), "tab\tnl\nctl\x01");
}

TEST(TomlDocTest, RefusedEditsLeaveTheDocumentUnchanged) {
  const std::string text = fixture("codex_config.toml");
  struct Case {
    const char* name;
    std::function<void(TomlDocument&)> edit;
  };
  const Case cases[] = {
      {"key below a string", [](TomlDocument& d) { d.set({"model", "x"}, V::integer(1)); }},
      {"key below an array of tables", [](TomlDocument& d) { d.set({"hooks", "PreToolUse", "x"}, V::integer(1)); }},
      {"element out of range", [](TomlDocument& d) { d.set({"hooks", "PreToolUse", 7, "x"}, V::integer(1)); }},
      {"index as the last step", [](TomlDocument& d) { d.set({"notify", 0}, V::integer(1)); }},
      {"append to a plain table", [](TomlDocument& d) { d.append_table({"mcp_servers"}, V::table()); }},
      {"bad date text", [](TomlDocument& d) { d.set({"when"}, V::datetime("yesterday")); }},
      {"string that is not UTF-8", [](TomlDocument& d) { d.set({"s"}, V::string("\xff")); }},
      {"implicit on a value", [](TomlDocument& d) { d.make_implicit({"model"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TomlDocument doc = TomlDocument::parse(text);
    EXPECT_THROW(c.edit(doc), AppError);
    EXPECT_EQ(doc.to_string(), text);
  }
  TomlDocument doc = TomlDocument::parse(text);
  EXPECT_FALSE(doc.remove({"mcp_servers", "missing"}));
  EXPECT_EQ(doc.to_string(), text);
}

}  // namespace
}  // namespace tw::config_files

namespace tw::config_files {
namespace {

using namespace testing;  // NOLINT

void collect_paths(const TomlValue& v, TomlPath& prefix, std::vector<TomlPath>& out) {
  if (v.is_table_like()) {
    for (const auto& [k, e] : v.entries()) {
      prefix.emplace_back(k);
      out.push_back(prefix);
      collect_paths(e, prefix, out);
      prefix.pop_back();
    }
  } else if (v.is_array_of_tables()) {
    for (size_t i = 0; i < v.elements().size(); ++i) {
      prefix.emplace_back(i);
      out.push_back(prefix);
      collect_paths(v.elements()[i], prefix, out);
      prefix.pop_back();
    }
  }
}

nlohmann::json::json_pointer pointer(const TomlPath& path, size_t count) {
  nlohmann::json::json_pointer p;
  for (size_t i = 0; i < count; ++i) {
    p = path[i].is_index() ? p / path[i].index() : p / path[i].key();
  }
  return p;
}

std::string show(const TomlPath& path) {
  std::string s;
  for (const auto& step : path) s += step.is_index() ? "[" + std::to_string(step.index()) + "]" : "/" + step.key();
  return s;
}

// Every key, table and element of every corpus file, set to a plain value and then
// removed: the result must read (in toml++ too) as the old data with just that change.
TEST(TomlDocTest, EveryItemOfTheCorpusCanBeSetAndRemoved) {
  for (const char* name : {"codex_config.toml", "kimi_config.toml", "small_edge.toml"}) {
    const std::string text = to_crlf(fixture(name));
    const TomlDocument original = TomlDocument::parse(text);
    const nlohmann::json data = canon(*original.get({}));
    std::vector<TomlPath> paths;
    TomlPath prefix;
    collect_paths(*original.get({}), prefix, paths);
    ASSERT_GT(paths.size(), 20u);
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(name) + " " + show(path));
      if (!path.back().is_index()) {
        TomlDocument doc = original;
        doc.set(path, TomlValue::integer(7));
        std::string after = doc.to_string();
        nlohmann::json want = data;
        want[pointer(path, path.size())] = {{"int", 7}};
        EXPECT_EQ(tomlpp_canon(after), want) << after;
        EXPECT_EQ(canon(*TomlDocument::parse(after).get({})), want);
        for (size_t i = 0; i < after.size(); ++i) {
          if (after[i] == '\n') {
            ASSERT_TRUE(i > 0 && after[i - 1] == '\r') << "LF without CR at " << i;
          }
        }
        // Only the item's own lines (plus blank-line separators) changed.
        LineDiff d = diff_lines(text, after);
        EXPECT_LE(d.added.size(), 3u) << after;
      }
      {
        TomlDocument doc = original;
        EXPECT_TRUE(doc.remove(path));
        std::string after = doc.to_string();
        nlohmann::json want = data;
        // Tables that only existed through the removed item vanish with it.
        for (size_t n = path.size(); n > 0; --n) {
          auto parent = pointer(path, n - 1);
          auto& holder = want[parent];
          if (holder.is_array()) {
            holder.erase(path[n - 1].index());
          } else {
            holder.erase(path[n - 1].key());
          }
          if (n == 1 || !holder.empty()) break;
          TomlPath up(path.begin(), path.begin() + static_cast<ptrdiff_t>(n - 1));
          auto form = original.get(up);
          bool array = form->is_array_of_tables();
          if (!array && form->form() != TomlValue::TableForm::kImplicit &&
              form->form() != TomlValue::TableForm::kDotted) {
            break;
          }
        }
        EXPECT_EQ(tomlpp_canon(after), want) << after;
        EXPECT_EQ(canon(*TomlDocument::parse(after).get({})), want);
      }
    }
  }
}

TEST(TomlDocTest, DottedTablesWithSubTables) {
  const std::string text =
      "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n\n[fruit.apple.texture]\nsmooth = true\n";
  TomlDocument doc = TomlDocument::parse(text);
  EXPECT_EQ(doc.get({"fruit", "apple"})->form(), TomlValue::TableForm::kDotted);
  doc.set({"fruit", "apple", "size"}, TomlValue::string("big"));
  doc.set({"fruit", "apple", "taste", "sour"}, TomlValue::boolean(false));
  doc.set({"fruit", "apple", "texture", "firm"}, TomlValue::boolean(true));
  EXPECT_EQ(doc.to_string(),
            "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\napple.taste.sour = false\n"
            "apple.size = \"big\"\n\n[fruit.apple.texture]\nsmooth = true\nfirm = true\n");
  EXPECT_EQ(tomlpp_canon(doc.to_string()), canon(*doc.get({})));
  EXPECT_TRUE(doc.remove({"fruit", "apple"}));
  EXPECT_EQ(doc.to_string(), "[fruit]\n");
}

// The Codex MCP server edits as the driver makes them: create on a file without
// servers, re-create refused by the caller, update keeping `enabled`, switch transport.
TEST(TomlDocTest, CodexMcpServerFlow) {
  using V = TomlValue;
  TomlDocument doc = TomlDocument::parse("# my codex config\nmodel = \"o3\"\n");
  const TomlPath server = {"mcp_servers", "github"};
  auto upsert = [&](const V::Entries& keys) {
    for (const char* k : {"command", "args", "env", "url", "http_headers"}) {
      TomlPath p = server;
      p.emplace_back(k);
      doc.remove(p);
    }
    if (!doc.contains(server)) doc.set(server, V::table());
    for (const auto& [k, v] : keys) {
      TomlPath p = server;
      p.emplace_back(k);
      doc.set(p, v);
    }
  };
  upsert({{"command", V::string("npx")},
          {"args", V::array({V::string("-y"), V::string("@scope/pkg")})},
          {"env", V::inline_table({{"TOKEN", V::string("t")}})}});
  EXPECT_EQ(doc.to_string(),
            "# my codex config\nmodel = \"o3\"\n\n[mcp_servers.github]\ncommand = \"npx\"\n"
            "args = [\"-y\", \"@scope/pkg\"]\nenv = { TOKEN = \"t\" }\n");
  doc.set({"mcp_servers", "github", "enabled"}, V::boolean(false));
  upsert({{"url", V::string("http://127.0.0.1:9/mcp")},
          {"http_headers", V::inline_table({{"A", V::string("b")}})}});
  EXPECT_EQ(doc.to_string(),
            "# my codex config\nmodel = \"o3\"\n\n[mcp_servers.github]\nenabled = false\n"
            "url = \"http://127.0.0.1:9/mcp\"\nhttp_headers = { A = \"b\" }\n");
  EXPECT_EQ(tomlpp_canon(doc.to_string()), canon(*doc.get({})));
}

}  // namespace
}  // namespace tw::config_files
