// The `cli` argument the configuration commands share: the family a page works on.
#pragma once

#include "dispatch/args.h"
#include "store/enums.h"

namespace tw::agent_config {

// Reads `cli` as a family name; anything else is an argument error naming the command.
store::CliKind cli_arg(dispatch::Args& a);

// The same, where a missing or null `cli` means `fallback`.
store::CliKind cli_arg_or(dispatch::Args& a, store::CliKind fallback);

}  // namespace tw::agent_config
