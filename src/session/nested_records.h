// Nested records shared by display events, history entries and workflow runs.
// Values are plain records owned by their holder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw::session {

using Json = nlohmann::json;

struct Usage {
  uint64_t input_tokens = 0;
  uint64_t cache_creation_input_tokens = 0;
  uint64_t cache_read_input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<double> used_ratio;  // written as null when not finite
  bool operator==(const Usage&) const = default;
};

struct SubAgentUsage {
  uint64_t total_tokens = 0;
  uint64_t tool_uses = 0;
  uint64_t duration_ms = 0;
  bool operator==(const SubAgentUsage&) const = default;
};

struct WorkflowPhase {
  uint32_t index = 0;
  std::string title;
  bool operator==(const WorkflowPhase&) const = default;
};

struct WorkflowAgent {
  uint32_t index = 0;
  std::string label;
  uint32_t phase_index = 0;
  std::string phase_title;
  std::optional<std::string> model;
  std::string state;
  std::optional<std::string> agent_id;
  bool operator==(const WorkflowAgent&) const = default;
};

struct ContextItem {
  std::string name;
  std::string text;
  bool operator==(const ContextItem&) const = default;
};

std::string serialize_usage(const Usage& usage);
Json usage_to_value(const Usage& usage);
Json sub_agent_usage_to_value(const SubAgentUsage& usage);
Json workflow_phase_to_value(const WorkflowPhase& phase);
Json workflow_agent_to_value(const WorkflowAgent& agent);

}  // namespace tw::session
