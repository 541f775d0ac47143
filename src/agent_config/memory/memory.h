// Memory files of the agent CLIs: each family's primary instruction file per scope (user
// and project), and Claude Code's and Qoder's per-project topic files. Concept headers of
// this room; other rooms include this one.
#pragma once

#include "agent_config/memory/files.h"
#include "agent_config/memory/places.h"
