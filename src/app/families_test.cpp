#include "app/families.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <set>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"
#include "support/family_rows.h"
#include "support/idle_driver.h"

namespace tw::app {
namespace {

using driver::FamilyDescription;
using store::CliKind;

std::set<CliKind> every_kind() {
  std::set<CliKind> out;
  for (auto name : store::WireNames<CliKind>::names)
    out.insert(*store::enum_from_wire<CliKind>(name));
  return out;
}

template <class Map>
std::set<CliKind> kinds_of(const Map& table) {
  std::set<CliKind> out;
  for (const auto& [kind, value] : table) out.insert(kind);
  return out;
}

std::set<CliKind> having(const std::vector<FamilyDescription>& families, auto member) {
  std::set<CliKind> out;
  for (const auto& f : families)
    if (static_cast<bool>(f.*member)) out.insert(f.kind);
  return out;
}

std::set<CliKind> all_but(std::initializer_list<CliKind> left_out) {
  auto out = every_kind();
  for (auto k : left_out) out.erase(k);
  return out;
}

TEST(FamilyDescriptions, EveryFamilyHasExactlyOneAndItsCli) {
  const auto families = family_descriptions();
  ASSERT_EQ(families.size(), std::size(store::WireNames<CliKind>::names));
  int primaries = 0;
  for (CliKind kind : every_kind()) {
    SCOPED_TRACE(std::string(store::to_wire(kind)));
    int n = 0;
    for (const auto& f : families) n += f.kind == kind;
    EXPECT_EQ(n, 1);
    // Its CLI's executable, product and home, and its dependency entry, under its wire name.
    const auto* f = find_description(families, kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->cli.kind, store::to_wire(kind));
    EXPECT_FALSE(f->cli.bin.empty());
    EXPECT_FALSE(f->cli.home.empty());
    ASSERT_TRUE(f->dependency.has_value());
    EXPECT_EQ(f->dependency->id, store::to_wire(kind));
    EXPECT_EQ(f->dependency->executable, f->cli.bin);
  }
  for (const auto& f : families) primaries += f.primary;
  EXPECT_EQ(primaries, 1);
  // Every borrowed part names a family of the list that has that part to lend.
  for (const auto& f : families) {
    for (auto from : {f.hook_editor.from, f.hook_raw_text.from, f.mcp_editor.from, f.plugins.from,
                      f.agents.from, f.skills.from}) {
      if (from) {
        EXPECT_NE(find_description(families, *from), nullptr);
      }
    }
  }
}

// Each table the commands and the set-up take holds the families that have a share of it.
TEST(FamilyDescriptions, EveryTableHoldsEachFamilyThatHasIt) {
  const auto families = family_descriptions();
  using K = CliKind;
  struct Case {
    const char* name;
    std::set<CliKind> got;
    std::set<CliKind> expected;
  };
  const Case cases[] = {
      {"hook editors", kinds_of(*hook_editors(families)), all_but({K::kOpencode})},
      {"hook raw text", kinds_of(gather(families, &FamilyDescription::hook_raw_text)),
       all_but({K::kOpencode})},
      {"mcp editors", kinds_of(*mcp_editors(families)), every_kind()},
      {"memory families", kinds_of(*memory_families(families)), every_kind()},
      {"plugin families", kinds_of(*plugin_families(families)), every_kind()},
      {"agent families", kinds_of(gather(families, &FamilyDescription::agents)), every_kind()},
      {"skill families", kinds_of(skill_setup(families)->families), every_kind()},
      {"settings", having(families, &FamilyDescription::settings), every_kind()},
      {"installs", having(families, &FamilyDescription::install), all_but({K::kQoder})},
      {"logins",
       having(families, &FamilyDescription::login),
       {K::kClaude, K::kCodex, K::kKimi, K::kQoder}},
      {"palettes", having(families, &FamilyDescription::palette), all_but({K::kPi})},
      {"own commands", having(families, &FamilyDescription::register_commands),
       all_but({K::kClaude, K::kQoder})},
      {"stopped at exit",
       having(families, &FamilyDescription::stop_processes),
       {K::kClaude, K::kCodex}},
      {"ended last", having(families, &FamilyDescription::end_last), {K::kDsh}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
  // The shared homes keep their order, whose first failure is the answer.
  std::vector<CliKind> homes;
  for (const auto& [kind, home] : memory_services(families).homes) homes.push_back(kind);
  EXPECT_EQ(homes, (std::vector<CliKind>{K::kClaude, K::kCodex, K::kOpencode, K::kKimi, K::kQoder,
                                         K::kHermes}));
  EXPECT_EQ(memory_services(families).default_family, K::kClaude);
  EXPECT_TRUE(skill_setup(families)->create_skill);
}

TEST(FamilyDescriptions, ABorrowedPartIsWhatItsFamilyLendsAdjusted) {
  auto family = [](CliKind kind) {
    FamilyDescription f;
    f.kind = kind;
    return f;
  };
  std::vector<FamilyDescription> families;
  families.push_back(family(CliKind::kClaude));
  families[0].skills.own = skills::SkillFamily{};
  families[0].skills.own->toggle_refused = "own";
  families[0].skills.lent = skills::SkillFamily{};
  families[0].skills.lent->toggle_refused = "lent";
  families[0].plugins.own = plugins::PluginFamily{};  // lends its own
  families.push_back(family(CliKind::kDsh));
  families[1].skills.from = CliKind::kClaude;
  families[1].skills.adjust = [](skills::SkillFamily& s) { *s.toggle_refused += ", adjusted"; };
  families[1].plugins.from = CliKind::kClaude;
  families.push_back(family(CliKind::kPi));
  families[2].skills.from = CliKind::kCodex;  // not in the list: nothing
  families[2].plugins.from = CliKind::kDsh;   // has nothing of its own to lend
  families.push_back(family(CliKind::kQoder));
  families[3].skills.from = CliKind::kClaude;

  auto skills = gather(families, &FamilyDescription::skills);
  EXPECT_EQ(kinds_of(skills),
            (std::set<CliKind>{CliKind::kClaude, CliKind::kDsh, CliKind::kQoder}));
  EXPECT_EQ(skills.at(CliKind::kClaude).toggle_refused, "own");
  EXPECT_EQ(skills.at(CliKind::kDsh).toggle_refused, "lent, adjusted");
  EXPECT_EQ(skills.at(CliKind::kQoder).toggle_refused, "lent");
  EXPECT_EQ(kinds_of(gather(families, &FamilyDescription::plugins)),
            (std::set<CliKind>{CliKind::kClaude, CliKind::kDsh}));
  EXPECT_EQ(source_of(families[1], &FamilyDescription::plugins), CliKind::kClaude);
  EXPECT_EQ(source_of(families[0], &FamilyDescription::plugins), CliKind::kClaude);
}

struct NullSink : EventSink {
  void emit(std::string_view, nlohmann::json) override {}
};

// Records which families' MCP servers it was told changed.
struct McpWatch : driver::testing::IdleDriver {
  std::vector<CliKind>* told;
  explicit McpWatch(std::vector<CliKind>* t) : told(t) {}
  void mcp_servers_changed(dispatch::App&, CliKind family) override { told->push_back(family); }
};

// An MCP edit reaches the families that read the edited file: its own family, then those
// built on its files; a hook edit, whatever every family keeps from before it.
TEST(FamilyDescriptions, AnEditReachesTheFamiliesThatReadWhatItChanged) {
  NullSink sink;
  boost::asio::io_context io;
  dispatch::App app(io, sink);
  std::vector<CliKind> told;
  for (CliKind kind : every_kind())
    driver::registry(app).add(kind, std::make_shared<McpWatch>(&told));
  const auto editors = mcp_editors(family_descriptions());
  for (CliKind kind : every_kind()) {
    SCOPED_TRACE(std::string(store::to_wire(kind)));
    told.clear();
    editors->at(kind).changed(app);
    const bool claude_file = kind == CliKind::kClaude || kind == CliKind::kDsh;
    const std::vector<CliKind> expected =
        claude_file ? std::vector<CliKind>{CliKind::kClaude, CliKind::kDsh}
                    : std::vector<CliKind>{kind};
    EXPECT_EQ(told, expected);
  }

  std::vector<FamilyDescription> families(3);
  int stale = 0;
  families[0].kind = CliKind::kClaude;
  families[0].hook_editor.own = hooks::HookFamilyEditor{};
  families[1].kind = CliKind::kPi;
  families[1].hook_editor.own = hooks::HookFamilyEditor{};
  families[1].configuration_changed = [&](dispatch::App&) { ++stale; };
  families[2].kind = CliKind::kDsh;
  families[2].hook_editor.from = CliKind::kClaude;
  const auto hook_editors_of = hook_editors(families);
  for (const auto& [kind, editor] : *hook_editors_of) editor.changed(app);
  EXPECT_EQ(stale, 3);
}

// Hermes lists Claude Code's sub-agents and refuses to edit them, with its own text.
TEST(FamilyDescriptions, HermesRefusesEditsOfTheSubAgentsItBorrows) {
  const auto agents = gather(family_descriptions(), &FamilyDescription::agents);
  const auto& hermes = agents.at(CliKind::kHermes);
  ASSERT_TRUE(hermes.list && hermes.set_enabled && hermes.create && hermes.update && hermes.remove);
  for (const auto& edit : std::vector<std::function<void()>>{
           [&] { hermes.create({}, agents::AgentScope::kUser, {}); },
           [&] { hermes.update({}, "user|x", {}); }, [&] { hermes.remove({}, "user|x"); }}) {
    try {
      edit();
      ADD_FAILURE() << "an edit went through";
    } catch (const AppError& e) {
      EXPECT_STREQ(e.what(), AppError::invalid("Hermes 子智能体一期未接线").what());
    }
  }
}

// Start-up hands each family's CLI row and dependency entry down in family order, the
// order the tests of the rooms below register them in as well.
TEST(FamilyDescriptions, StartUpRegistersEachFamilysCliAndDependency) {
  register_family_rows(family_descriptions());
  std::vector<std::string_view> kinds, helper_kinds;
  for (const auto& row : cli_path::cli_families()) kinds.push_back(row.kind);
  for (const auto& row : testkit::family_cli_rows()) helper_kinds.push_back(row.kind);
  EXPECT_EQ(kinds, helper_kinds);
  std::vector<std::string> ids, helper_ids;
  for (const auto& entry : deps::cli_dependencies()) ids.push_back(entry.id);
  for (const auto& entry : testkit::family_dependencies()) helper_ids.push_back(entry.id);
  EXPECT_EQ(ids, helper_ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "opencode", "kimi", "qoder", "hermes",
                                           "pi", "dsh"}));
  for (const auto& row : testkit::family_cli_rows()) {
    SCOPED_TRACE(std::string(row.kind));
    const auto registered = cli_path::cli_family(row.kind);
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(registered->bin, row.bin);
    EXPECT_EQ(registered->home, row.home);
    EXPECT_EQ(registered->bin_dir, row.bin_dir);
  }
}

// A family on another family's plugin commands runs that family's configured CLI.
TEST(FamilyDescriptions, PluginCommandsRunTheCliOfTheFamilyTheyBelongTo) {
  register_family_rows(family_descriptions());
  std::string tmpl = tw_temp_template("tw-families-XXXXXX");
  std::filesystem::path root = mkdtemp(tmpl.data());
  for (const char* name : {"claude", "qodercli", "codex", "hermes"})
    std::ofstream(root / name) << "";
  cli_path::set_configured_cli_paths([root](std::string_view kind) -> std::optional<std::string> {
    const auto cli = cli_path::cli_family(kind);
    if (!cli || kind == "opencode" || kind == "kimi" || kind == "pi" || kind == "dsh")
      return std::nullopt;
    return (root / cli->bin).string();
  });
  NullSink sink;
  boost::asio::io_context io;
  dispatch::App app(io, sink);
  const auto plugins = plugin_families(family_descriptions());
  const std::pair<CliKind, const char*> cases[] = {
      {CliKind::kClaude, "claude"}, {CliKind::kOpencode, "claude"}, {CliKind::kKimi, "claude"},
      {CliKind::kPi, "claude"},     {CliKind::kDsh, "claude"},      {CliKind::kQoder, "qodercli"},
      {CliKind::kCodex, "codex"},   {CliKind::kHermes, "hermes"},
  };
  for (const auto& [kind, bin] : cases) {
    SCOPED_TRACE(std::string(store::to_wire(kind)));
    EXPECT_EQ(plugins->at(kind).resolve_exe(app), root / bin);
  }
  cli_path::set_configured_cli_paths(nullptr);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tw::app
