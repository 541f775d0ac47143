// The model provider commands: list and edit the registry rows (the statements live in
// the store).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "store/providers.h"

namespace tw::model_providers {

void register_commands(dispatch::Dispatcher& d);

// ---- Argument readers (a refused value fails the call before the command runs)

// The update form as the page sends it: every key required; enum texts, the model map's
// members and the context windows (0 .. 2^64-1) read strictly.
store::ModelProviderEdit read_provider_edit(dispatch::Args& a);

}  // namespace tw::model_providers
