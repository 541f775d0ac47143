// The Codex login's model catalog refreshed from the Codex CLI itself, and the command
// that does it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"
#include "platform/orphan_guard.h"
#include "store/connection.h"
#include "store/providers.h"

namespace tw::codex {

struct CodexCatalogDiff {
  store::ModelProvider provider;  // "codex-oauth" as stored after the refresh
  std::vector<std::string> added;    // in the new list's order
  std::vector<std::string> removed;  // in the old list's order
};
// {provider, added, removed} as JSON text, in that order.
std::string codex_catalog_diff_to_json(const CodexCatalogDiff& diff);

inline constexpr std::chrono::seconds kCatalogTimeout{15};

struct CatalogRefreshOptions {
  // How long `codex debug models` may take; at the limit its whole process group is
  // killed, so a hung CLI does not live on after the command gave up.
  std::chrono::milliseconds timeout = kCatalogTimeout;
  // Registered with the child's group while it runs, so it ends with TarnWheel too.
  std::shared_ptr<platform::OrphanGuard> guard;
};

// Asks the configured Codex for its catalog, prefers Codex's own cached list, stores the
// new models, windows and catalog text on "codex-oauth" and answers what changed. The
// store lock is held only around the read and the save, never while Codex runs. Blocks:
// call it from the blocking pool. Nothing is written when any step before the save fails.
CodexCatalogDiff refresh_codex_model_catalog(store::StoreHandle& db, const CatalogRefreshOptions& options);

// refresh_codex_model_catalog: the refresh on the blocking pool, then the running relay
// stopped so that the next launch serves the new catalog.
void register_catalog_commands(dispatch::Dispatcher& d);

}  // namespace tw::codex
