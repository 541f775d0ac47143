// Writers of the nested records, shared by display events, history entries and
// workflow runs so that each record has one JSON form everywhere.
#pragma once

#include "session/json_text.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::session::detail {

void write_usage(std::string& out, const Usage& u);
void write_sub_agent_usage(std::string& out, const SubAgentUsage& u);
void write_phases(std::string& out, const std::vector<WorkflowPhase>& phases);
void write_agents(std::string& out, const std::vector<WorkflowAgent>& agents);
void write_context_items(std::string& out, const std::vector<ContextItem>& items);
// Snake-case keys (sidecar and history) or camel-case keys (live messages).
void write_segment(std::string& out, const Segment& segment, bool snake_case);
void write_segments(std::string& out, const std::vector<Segment>& segments, bool snake_case);

}  // namespace tw::session::detail
