// What the tests of a family's profile on the ACP driver share: its update stream fed through
// the mapping, a table of tool-card cases, and a provider behind a custom proxy.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drivers/acp/profile.h"
#include "drivers/acp/updates.h"
#include "session/display_event.h"
#include "store/providers.h"

namespace tw::acp::testing {

// Feeds updates in order and collects every event as its window JSON.
inline std::vector<nlohmann::json> feed(AcpUpdateState& s, const std::vector<std::string>& updates) {
  std::vector<nlohmann::json> out;
  for (auto& u : updates)
    for (auto& e : map_acp_session_update(s, nlohmann::json::parse(u), std::nullopt))
      out.push_back(session::display_event_to_value(e));
  return out;
}

struct CardCase {
  const char* name;
  std::vector<std::string> updates;
  std::vector<std::string> want;  // compact JSON of each event
};

inline void expect_cards(const AcpProfile& profile, const std::vector<CardCase>& cases) {
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpUpdateState s(&profile);
    std::vector<nlohmann::json> want;
    for (auto& w : c.want) want.push_back(nlohmann::json::parse(w));
    EXPECT_EQ(feed(s, c.updates), want);
  }
}

inline store::ModelProvider proxied(std::string id, std::string url) {
  store::ModelProvider p;
  p.id = std::move(id);
  p.proxy_mode = store::ProviderProxyMode::kCustom;
  p.proxy_url = std::move(url);
  return p;
}

}  // namespace tw::acp::testing
