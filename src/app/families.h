// The families this build has, each as its own room describes it, and the tables the
// configuration commands take, gathered from those descriptions. Private to the app room.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "drivers/driver/family.h"

namespace tw::app {

// One description for every family, in family order. Made afresh on each call: a
// description reads its environment (managed settings, homes) when it is made.
std::vector<driver::FamilyDescription> family_descriptions();

// Hands each family's CLI row to the CLI lookup and its dependency entry to the dependency
// manager, in family order: what knows a family by its kind only asks them.
void register_family_rows(const std::vector<driver::FamilyDescription>& families);

// The description of `kind` in the list; null without one.
const driver::FamilyDescription* find_description(
    const std::vector<driver::FamilyDescription>& families, store::CliKind kind);
// The first family's description (the one marked primary).
const driver::FamilyDescription& primary_description(
    const std::vector<driver::FamilyDescription>& families);

// The configuration commands' tables, from the families that have a share of them.
std::shared_ptr<const hooks::HookEditors> hook_editors(
    const std::vector<driver::FamilyDescription>& families);
std::shared_ptr<const mcp::McpEditors> mcp_editors(
    const std::vector<driver::FamilyDescription>& families);
std::shared_ptr<const memory::MemoryFamilies> memory_families(
    const std::vector<driver::FamilyDescription>& families);
memory::MemoryServices memory_services(const std::vector<driver::FamilyDescription>& families);
std::shared_ptr<const plugins::PluginFamilies> plugin_families(
    const std::vector<driver::FamilyDescription>& families);
std::shared_ptr<const skills::SkillSetup> skill_setup(
    const std::vector<driver::FamilyDescription>& families);
std::function<bool()> hooks_disabled_by_policy(
    const std::vector<driver::FamilyDescription>& families);

// Each family's share of one page: its own, or what the family it borrows from lends,
// adjusted; a family with neither keeps no entry.
template <class T>
std::map<store::CliKind, T> gather(const std::vector<driver::FamilyDescription>& families,
                                   driver::FamilyPart<T> driver::FamilyDescription::*member) {
  std::map<store::CliKind, T> out;
  for (const auto& f : families) {
    const auto& part = f.*member;
    if (part.own) {
      out.emplace(f.kind, *part.own);
      continue;
    }
    const driver::FamilyDescription* lender =
        part.from ? find_description(families, *part.from) : nullptr;
    if (!lender) continue;
    const auto& lent = lender->*member;
    std::optional<T> taken = lent.lent ? lent.lent : lent.own;
    if (!taken) continue;
    if (part.adjust) part.adjust(*taken);
    out.emplace(f.kind, std::move(*taken));
  }
  return out;
}

// The family a part comes from: the family itself when it has its own.
template <class T>
store::CliKind source_of(const driver::FamilyDescription& f,
                         driver::FamilyPart<T> driver::FamilyDescription::*member) {
  const auto& part = f.*member;
  return !part.own && part.from ? *part.from : f.kind;
}

}  // namespace tw::app
