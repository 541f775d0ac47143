// Sub-agent definition files across families: a Markdown file whose YAML front matter
// names and configures the agent and whose body is its system prompt. Pure text handling;
// the files themselves are read and written by the callers. Each concept has its own
// header in this room; other rooms include this one.
#pragma once

#include "agent_config/agents/deny_entries.h"
#include "agent_config/agents/editing.h"
#include "agent_config/agents/frontmatter.h"
#include "agent_config/agents/listing.h"
