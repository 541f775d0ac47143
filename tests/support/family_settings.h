// Every family's own settings on a task row, from the wiring's own table, for tests of
// the rooms that ask them (settings commands, a paired device, group chat members).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "app/app.h"

namespace tw::testkit {

// Made once and kept for the test process, in family order.
inline const std::vector<std::pair<store::CliKind, std::shared_ptr<const driver::FamilySettings>>>& all_family_settings() {
  static const auto families = app::family_settings_table();
  return families;
}

// The same, as plain pointers in family order.
inline const std::vector<const driver::FamilySettings*>& all_family_settings_list() {
  static const std::vector<const driver::FamilySettings*> list = [] {
    std::vector<const driver::FamilySettings*> out;
    for (const auto& [family, settings] : all_family_settings()) out.push_back(settings.get());
    return out;
  }();
  return list;
}

// Registers every family's settings in `app`'s registry.
inline void register_all_family_settings(dispatch::App& app) {
  for (const auto& [family, settings] : all_family_settings()) driver::family_settings(app).add(family, settings);
}

}  // namespace tw::testkit
