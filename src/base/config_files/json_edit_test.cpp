// Edits of the agent CLIs' JSON files change the edited members and nothing else. Each
// case shows its diff: the bytes that differ once the common start and end are set aside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"

namespace tw::config_files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The part of each text that differs from the other.
struct Diff {
  std::string removed;
  std::string added;
  bool operator==(const Diff&) const = default;
};

Diff diff_of(const std::string& a, const std::string& b) {
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  return {a.substr(head, a.size() - head - tail), b.substr(head, b.size() - head - tail)};
}

std::ostream& operator<<(std::ostream& os, const Diff& d) {
  return os << "\n--- removed ---\n" << d.removed << "\n+++ added +++\n" << d.added << "\n";
}

std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A ~1 MB home file as the CLI writes it: its own key order, two spaces, many projects.
std::string large_claude_json() {
  std::string text = "{\n  \"numStartups\": 412,\n  \"installMethod\": \"npm\",\n  \"autoUpdates\": false,\n  \"projects\": {\n";
  for (int i = 0; i < 2500; ++i) {
    if (i > 0) text += ",\n";
    text += "    \"/work/p" + std::to_string(i) +
            "\": {\n      \"allowedTools\": [],\n      \"mcpContextUris\": [],\n      \"mcpServers\": {},\n"
            "      \"enabledMcpjsonServers\": [],\n      \"disabledMcpjsonServers\": [],\n"
            "      \"hasTrustDialogAccepted\": true,\n      \"lastCost\": 0.1234,\n      \"lastAPIDuration\": 1.5e3,\n"
            "      \"history\": [\n        {\n          \"display\": \"修复 https:\\/\\/example.com\\/x 的 bug " +
            std::string(200, 'x') + "\",\n          \"pastedContents\": {}\n        }\n      ]\n    }";
  }
  text += "\n  },\n  \"userID\": \"abc\",\n  \"mcpServers\": {\n    \"zeta\": {\"command\": \"z\"},\n"
          "    \"alpha\": {\"command\": \"a\"}\n  }\n}\n";
  return text;
}

TEST(EditJsonText, RoundTripTableKeepsEveryByteOutsideTheEdit) {
  const std::string claude = large_claude_json();
  ASSERT_GT(claude.size(), 1'000'000u);
  const std::string pi_crlf = crlf(
      "{\n    \"packages\": [\n        \"npm:pi-hooks\"\n    ],\n    \"defaultModel\": \"m\",\n"
      "    \"defaultProvider\": \"p\"\n}\n");
  const std::string kimi = "{\n  \"mcpServers\": {\n    \"web\": {\n      \"url\": \"https:\\/\\/mcp.example.com\\/sse\",\n"
                           "      \"headers\": {\"X-Name\": \"\\u00e9t\\u00e9 \xe5\xa4\x8f\"},\n      \"timeout\": 1E+3,\n"
                           "      \"ratio\": -0.5e-7\n    },\n    \"fs\": {\n      \"command\": \"npx\",\n"
                           "      \"args\": [\"-y\", \"@x/fs\"]\n    }\n  }\n}";
  const std::string qoder_tabs = "{\n\t\"theme\": \"dark\",\n\t\"mcpServers\": {}\n}\n";
  const std::string compact = R"({"b":1,"a":{"y":[1,2,3],"x":null}})";

  struct Case {
    const char* name;
    std::string original;
    std::function<void(json&)> edit;
    Diff want;
  };
  const Case cases[] = {
      {"switch a server off in one project of a large .claude.json", claude,
       [](json& d) { d["projects"]["/work/p1234"]["disabledMcpjsonServers"].push_back("web"); },
       {"", "\n        \"web\"\n      "}},
      {"a user server added to a large .claude.json goes last", claude,
       [](json& d) { d["mcpServers"]["mid"] = {{"command", "m"}}; },
       {"", ",\n    \"mid\": {\n      \"command\": \"m\"\n    }"}},
      {"a user server removed from the middle takes its separator", claude,
       [](json& d) { d["mcpServers"].erase("zeta"); },
       {"zeta\": {\"command\": \"z\"},\n    \"", ""}},
      {"the last member removed takes the separator before it", claude,
       [](json& d) { d["mcpServers"].erase("alpha"); },
       {",\n    \"alpha\": {\"command\": \"a\"}", ""}},
      {"a new key in a CRLF file with four spaces", pi_crlf,
       [](json& d) { d["hooks"] = {{"Stop", json::array({{{"hooks", json::array()}}})}}; },
       {"", crlf(",\n    \"hooks\": {\n        \"Stop\": [\n            {\n                \"hooks\": []\n"
                 "            }\n        ]\n    }")}},
      {"an element appended in a CRLF file", pi_crlf, [](json& d) { d["packages"].push_back("npm:other"); },
       {"", crlf(",\n        \"npm:other\"")}},
      {"a changed value in a CRLF file", pi_crlf, [](json& d) { d["defaultModel"] = "n"; }, {"m", "n"}},
      {"a switch beside escaped slashes, unicode and exponents", kimi,
       [](json& d) { d["mcpServers"]["web"]["enabled"] = false; },
       {"", ",\n      \"enabled\": false"}},
      {"an array element changed in place", kimi, [](json& d) { d["mcpServers"]["fs"]["args"][1] = "@x/fs2"; },
       {"", "2"}},
      {"a server into an empty object, tab indentation", qoder_tabs,
       [](json& d) { d["mcpServers"]["s"] = {{"command", "c"}}; },
       {"", "\n\t\t\"s\": {\n\t\t\t\"command\": \"c\"\n\t\t}\n\t"}},
      {"a one-line file stays on one line", compact,
       [](json& d) {
         d["a"]["y"].erase(1);
         d["c"] = true;
       },
       {"2,", ""}},
      {"the last member of an object removed", qoder_tabs, [](json& d) { d.erase("mcpServers"); },
       {",\n\t\"mcpServers\": {}", ""}},
      {"an object emptied", kimi, [](json& d) { d["mcpServers"] = json::object(); },
       {kimi.substr(kimi.find("{\n    \"web\"") + 1, kimi.rfind("}\n}") - kimi.find("{\n    \"web\"") - 1), ""}},
      {"nothing changed", claude, [](json&) {}, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = json::parse(c.original);
    c.edit(doc);
    const std::string out = edit_json_text(c.original, doc);
    EXPECT_EQ(json::parse(out), doc) << "the edit itself is made";
    if (std::string(c.name) == "a one-line file stays on one line") {
      EXPECT_EQ(out, R"({"b":1,"a":{"y":[1,3],"x":null},"c":true})");
      continue;
    }
    const Diff d = diff_of(c.original, out);
    EXPECT_EQ(d, c.want) << d;
  }
}

TEST(EditJsonText, TextItCannotFollowIsWrittenAnew) {
  const json value = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(edit_json_text("{\"a\": 1, \"a\": 2}", value), "{\n  \"a\": 2,\n  \"b\": 1\n}") << "a key held twice";
  EXPECT_EQ(edit_json_text("{\"a\": ", value), "{\n  \"a\": 2,\n  \"b\": 1\n}") << "cut short";
  EXPECT_EQ(edit_json_text("[1, 2]", value), R"({"a":2,"b":1})") << "another kind of root, in the file's one-line style";
  EXPECT_THROW(edit_json_text("{\"a\": 1}", json{{"a", "\xff"}}), json::type_error);
}

// Through the file writer: the settings file that a hook edit rewrote keeps its bytes,
// mode and link outside the edited key.
TEST(WriteJsonFileEdits, ExistingFileChangesOnlyWhereEdited) {
  std::string tmpl = tw_temp_template("tw-json-edit-XXXXXX");
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path real = dir / "settings.real.json";
  const fs::path link = dir / "settings.json";
  const std::string original = crlf("{\n    \"zeta\": 1,\n    \"alpha\": \"\\/x\"\n}\n");
  { std::ofstream(real, std::ios::binary) << original; }
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink(real.filename(), link);
  json doc = read_json_file(link);
  doc["hooks"] = json::object();
  write_json_file(link, doc);
  std::ifstream in(real, std::ios::binary);
  const std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(diff_of(original, now), (Diff{"", crlf(",\n    \"hooks\": {}")})) << diff_of(original, now);
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat sb {};
  ASSERT_EQ(::stat(real.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw::config_files
