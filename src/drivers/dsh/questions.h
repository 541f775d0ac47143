// Pending approvals and questions, keyed by the server request's rpcId, and the shown
// form of a dsh question with the answer entries made from the window's answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::dsh {

using Json = nlohmann::json;

struct DshApprovalPending {
  std::string session_id;  // the session that asked (a sub-agent's own session for a sub-agent)
  std::string approval_id;
  bool operator==(const DshApprovalPending&) const = default;
};
struct DshQuestionPending {
  std::string session_id;
  bool operator==(const DshQuestionPending&) const = default;
};
using DshPendingInteraction = std::variant<DshApprovalPending, DshQuestionPending>;

// The shown form of one dsh question, or none when its `id` is not a text.
std::optional<Json> normalize_dsh_question(const Json& question);
// The `label` of every option whose label is a text, in order.
std::vector<std::string> dsh_option_labels(const Json& options);
// One answer entry {"id", "selected", "custom"?} from the window's answer value.
Json dsh_answer_entry(std::string_view id, const Json& value, const std::vector<std::string>& labels);
// The answer entry of one shown question, looked up in the window's answers object by the
// question's text first, then by its id.
Json dsh_question_answer(const Json& question, const Json& answers);

}  // namespace tw::dsh
