#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/core/core.h"
#include "drivers/codex/codex.h"

namespace tw::codex {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tw-codex-cat-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// CODEX_HOME for the length of a test.
struct CodexHome {
  std::optional<std::string> old;
  explicit CodexHome(const fs::path& p) {
    if (const char* v = ::getenv("CODEX_HOME")) old = v;
    ::setenv("CODEX_HOME", p.c_str(), 1);
  }
  ~CodexHome() {
    if (old) ::setenv("CODEX_HOME", old->c_str(), 1);
    else ::unsetenv("CODEX_HOME");
  }
};

std::string error_of(std::string_view text) {
  try {
    parse_codex_model_catalog(text);
  } catch (const AppError& e) {
    return e.text();
  }
  return "";
}

TEST(CodexCatalog, Parses) {
  auto entries = parse_codex_model_catalog(R"({"models":[
    {"slug":"a","visibility":"list","shell_type":"shell_command","context_window":128000},
    {"slug":"b","visibility":"list","shell_type":"local"},
    {"slug":"c","visibility":"hide","shell_type":"shell_command"},
    {"slug":"d","visibility":"list","shell_type":"shell_command","context_window":-1},
    {"slug":"e","visibility":"list","shell_type":"shell_command","context_window":1.5},
    {"slug":"f","visibility":"list","shell_type":"shell_command","context_window":"128000"},
    {"slug":"a","visibility":"list","shell_type":"shell_command","context_window":7}]})");
  EXPECT_EQ(entries, (std::vector<CodexCatalogEntry>{{"a", 128000}, {"d", 0}, {"e", 0}, {"f", 0}, {"a", 7}}));

  EXPECT_TRUE(error_of("{").starts_with("解析模型目录 JSON 失败: "));
  // A number past what a double holds is the reader's own error too, not an escape.
  EXPECT_TRUE(error_of(R"({"models":[{"slug":"a","context_window":1e999}]})").starts_with("解析模型目录 JSON 失败: "));
  for (auto bad : {"[]", "{}", R"({"models":{}})", "3"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of(bad), "模型目录 JSON 缺少 models 数组");
  }
  EXPECT_EQ(error_of(R"({"models":[{"slug":"a"},{"name":"b"}]})"), "模型目录条目缺少 slug");
  EXPECT_EQ(error_of(R"({"models":[5]})"), "模型目录条目缺少 slug");
}

// The catalog `codex debug models` printed (0.177.3, long texts cut): every model there
// uses the unified exec shell, and every listed one is kept, in order, with its window.
TEST(CodexCatalog, RecordedDebugModels) {
  std::string text = slurp(fs::path(TW_SOURCE_DIR) / "src/drivers/codex/testdata/debug_models.json");
  const auto models = parse_codex_model_catalog(text);
  ASSERT_EQ(models.size(), 12u);
  EXPECT_EQ(models.front().slug, "gpt-6.3-astra");
  EXPECT_EQ(models.front().context_window, 272000u);
  EXPECT_EQ(models.back().slug, "gpt-5.5");
  for (const auto& m : models) EXPECT_FALSE(m.slug.starts_with("gpt-daybreak")) << m.slug;  // hidden
  auto t = catalog_template_from_json(text);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->base_instructions.starts_with("You are Codex"));
  EXPECT_TRUE(t->model_messages.is_object());
}

TEST(CodexCatalog, CacheAndChoice) {
  TempDir home;
  EXPECT_EQ(read_cached_codex_catalog_in(home.path), std::nullopt);
  spit(home.path / "models_cache.json", R"({"models":[{"name":"x"}]})");
  EXPECT_EQ(read_cached_codex_catalog_in(home.path), std::nullopt);  // broken cache counts as absent
  spit(home.path / "models_cache.json", R"({"models":[]})");
  auto empty = read_cached_codex_catalog_in(home.path);
  ASSERT_TRUE(empty.has_value());
  std::vector<CodexCatalogEntry> fresh = {{"f1", 1}, {"f2", 2}};
  EXPECT_EQ(prefer_cached_codex_catalog(empty, fresh), fresh);
  spit(home.path / "models_cache.json", R"({"models":[{"slug":"c","visibility":"list","shell_type":"shell_command"}]})");
  CodexHome env(home.path);
  auto cached = read_cached_codex_catalog();
  EXPECT_EQ(prefer_cached_codex_catalog(cached, fresh), (std::vector<CodexCatalogEntry>{{"c", 0}}));
  EXPECT_EQ(prefer_cached_codex_catalog(std::nullopt, fresh), fresh);
}

TEST(CodexCatalog, Diff) {
  struct Case {
    std::vector<std::string> previous;
    std::vector<CodexCatalogEntry> entries;
    CodexCatalogUpdate want;
  };
  std::vector<Case> cases = {
      {{"a", "b"}, {{"b", 1}, {"c", 0}}, {{"b", "c"}, {"c"}, {"a"}, {{"b", 1}, {"c", 0}}}},
      {{}, {{"x", 5}, {"x", 9}}, {{"x", "x"}, {"x", "x"}, {}, {{"x", 9}}}},
      {{"a", "a"}, {}, {{}, {}, {"a", "a"}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_codex_catalog(c.previous, c.entries), c.want);
}

TEST(CodexCatalog, Templates) {
  auto t = catalog_template_from_json(R"({"models":[{"base_instructions":""},{"base_instructions":"B","model_messages":null}]})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->base_instructions, "B");
  EXPECT_TRUE(t->model_messages.is_null());
  t = catalog_template_from_json(R"({"models":[{"base_instructions":"B"}]})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->model_messages, default_model_messages("B"));
  EXPECT_EQ(default_model_messages("B").dump(), R"({"approvals":null,"instructions_template":"B","instructions_variables":null})");
  EXPECT_EQ(catalog_template_from_json(R"({"models":[{"base_instructions":5}]})"), std::nullopt);
  EXPECT_EQ(catalog_template_from_json("nope"), std::nullopt);
  EXPECT_EQ(catalog_template_from_json(R"({"models":{}})"), std::nullopt);
}

TEST(CodexCatalog, DefaultInstructions) {
  const std::string& text = default_codex_base_instructions();
  EXPECT_EQ(text.size(), 17933u);
  EXPECT_TRUE(text.starts_with("You are Codex, an agent based on GPT-5. You and the user share one workspace, and "
                               "your job is to collaborate with them until their goal is genuinely handled."));
  size_t lf = 0, crlf = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') ++lf, crlf += i > 0 && text[i - 1] == '\r';
  }
  EXPECT_EQ(lf, crlf);
  size_t last = 0;
  for (auto heading : {"# Personality", "## Writing style", "## Technical communication", "# Working with the user",
                       "## Intermediate commentary", "## Final answer", "### Formatting rules", "### Visualizations",
                       "# Rules for getting work done", "## File editing constraints", "## Autonomy and persistence",
                       "# Destructive Actions", "# Using skills", "## How to use skills"}) {
    size_t at = text.find(std::string("\r\n") + heading + "\r\n");
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at, last) << heading;
    last = at;
  }
}

store::ModelProvider provider(std::string id, std::string responses_url, std::vector<std::string> models,
                              std::map<std::string, uint64_t> windows = {}) {
  store::ModelProvider p;
  p.id = std::move(id);
  p.responses_base_url = std::move(responses_url);
  p.models = std::move(models);
  p.model_context_windows = std::move(windows);
  return p;
}

TEST(CodexDirectCatalog, WritesEveryResponsesModelOnce) {
  TempDir dir, home;
  CodexHome env(home.path);
  auto chat_only = provider("c", "", {"chat"});
  chat_only.openai_base_url = "http://chat";
  std::vector<store::ModelProvider> providers = {
      provider("p1", "http://a/v1", {"m", "z"}, {{"m", 1000}, {"z", 0}}),
      provider("p2", " http://b/v1 ", {"m", "n"}, {{"m", 2000}}),
      provider("blank", "   ", {"hidden"}),
      chat_only,
  };
  providers[0].enabled = false;  // not consulted
  auto path = write_codex_direct_catalog(dir.path, providers);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir.path / "codex-direct-models.json");
  std::string text = slurp(*path);
  EXPECT_NE(text.back(), '\n');
  Json doc = Json::parse(text);
  ASSERT_EQ(doc["models"].size(), 3u);
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& e : doc["models"]) got.emplace_back(e["slug"], e["context_window"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"m", 1000}, {"z", 258400}, {"n", 258400}}));
  // Built-in instructions when nothing else gives a template.
  EXPECT_EQ(doc["models"][0]["base_instructions"], default_codex_base_instructions());
  EXPECT_EQ(doc["models"][0], direct_catalog_entry("m", 1000, default_codex_base_instructions(),
                                                   default_model_messages(default_codex_base_instructions())));
  // Pretty, two spaces, keys in order.
  EXPECT_EQ(text, doc.dump(2));
  EXPECT_TRUE(text.find("\n  \"models\": [\n    {\n      \"apply_patch_tool_type\": \"freeform\",") != std::string::npos);
}

TEST(CodexDirectCatalog, EntryShape) {
  Json e = direct_catalog_entry("s", 5, "B", Json{{"k", 1}});
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 39u);
  EXPECT_EQ(e["display_name"], "s");
  EXPECT_EQ(e["max_context_window"], 5);
  EXPECT_EQ(e["comp_hash"], "3000");
  EXPECT_EQ(e["truncation_policy"].dump(), R"({"limit":10000,"mode":"tokens"})");
  EXPECT_EQ(e["supported_reasoning_levels"].dump(),
            R"([{"description":"minimal","effort":"minimal"},{"description":"low","effort":"low"},{"description":"medium","effort":"medium"},{"description":"high","effort":"high"},{"description":"xhigh","effort":"xhigh"}])");
}

TEST(CodexDirectCatalog, TemplateSources) {
  TempDir dir, home;
  CodexHome env(home.path);
  auto oauth = provider("codex-oauth", "", {});
  oauth.codex_model_catalog_json = R"({"models":[{"base_instructions":""}]})";  // no template here
  std::vector<store::ModelProvider> providers = {oauth, provider("p", "http://a", {"m"})};
  spit(home.path / "models_cache.json", R"({"models":[{"base_instructions":"FROM CACHE"}]})");
  auto path = write_codex_direct_catalog(dir.path, providers);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(Json::parse(slurp(*path))["models"][0]["base_instructions"], "FROM CACHE");

  providers[0].codex_model_catalog_json = R"({"models":[{"base_instructions":"FROM OAUTH","model_messages":null}]})";
  path = write_codex_direct_catalog(dir.path, providers);
  Json entry = Json::parse(slurp(*path))["models"][0];
  EXPECT_EQ(entry["base_instructions"], "FROM OAUTH");
  EXPECT_TRUE(entry["model_messages"].is_null());
}

TEST(CodexDirectCatalog, UnchangedIsNotRewrittenAndEmptyLeavesTheFile) {
  TempDir dir, home;
  CodexHome env(home.path);
  std::vector<store::ModelProvider> providers = {provider("p", "http://a", {"m"})};
  auto path = write_codex_direct_catalog(dir.path, providers);
  ASSERT_TRUE(path.has_value());
  auto before = fs::last_write_time(*path);
  auto inode_before = fs::status(*path).permissions();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(write_codex_direct_catalog(dir.path, providers), path);
  EXPECT_EQ(fs::last_write_time(*path), before);
  EXPECT_EQ(fs::status(*path).permissions(), inode_before);

  EXPECT_EQ(write_codex_direct_catalog(dir.path, {provider("p", "", {"m"})}), std::nullopt);
  EXPECT_TRUE(fs::exists(*path));
  EXPECT_EQ(write_codex_direct_catalog(dir.path / "missing", providers), std::nullopt);
}

// Sends of several tasks may write at once: every reader sees a whole catalog and no
// temporary file is left behind.
TEST(CodexDirectCatalog, ConcurrentWritersNeverMix) {
  TempDir dir, home;
  CodexHome env(home.path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::vector<store::ModelProvider> providers = {provider("p", "http://a", {"m" + std::to_string(t * 100 + i)})};
        EXPECT_TRUE(write_codex_direct_catalog(dir.path, providers).has_value());
        Json doc = Json::parse(slurp(dir.path / "codex-direct-models.json"), nullptr, false);
        EXPECT_FALSE(doc.is_discarded());
      }
    });
  }
  for (auto& t : threads) t.join();
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace tw::codex
