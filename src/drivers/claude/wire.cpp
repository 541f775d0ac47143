// The lines written to the CLI's standard input. Every object is a nlohmann::json map, so
// keys come out in byte order at every depth, as the CLI has always been sent them.
#include "drivers/claude/wire.h"

#include <atomic>

#include <nlohmann/json.hpp>

namespace tw::claude {

Json claude_content_blocks(const session::MessagePart& part) {
  if (const auto* text = std::get_if<session::seg::Text>(&part)) {
    return Json{{"type", "text"}, {"text", text->text}};
  }
  const auto& image = std::get<session::seg::Image>(part);
  return Json{{"type", "image"},
              {"source", Json{{"type", "base64"}, {"media_type", image.mime}, {"data", image.data_base64}}}};
}

Json claude_user_message_line(const std::vector<session::MessagePart>& parts) {
  Json content = Json::array();
  for (const auto& part : parts) content.push_back(claude_content_blocks(part));
  return Json{{"type", "user"}, {"message", Json{{"role", "user"}, {"content", std::move(content)}}}};
}

namespace {
Json control_response(std::string_view request_id, Json inner) {
  return Json{{"type", "control_response"},
              {"response", Json{{"subtype", "success"},
                                {"request_id", std::string(request_id)},
                                {"response", std::move(inner)}}}};
}
}  // namespace

Json claude_allow_response(std::string_view request_id, Json updated_input) {
  return control_response(request_id, Json{{"behavior", "allow"}, {"updatedInput", std::move(updated_input)}});
}

Json claude_deny_response(std::string_view request_id, std::string_view message) {
  return control_response(request_id, Json{{"behavior", "deny"}, {"message", std::string(message)}});
}

Json claude_answer_response(std::string_view request_id, Json questions, Json answers) {
  return claude_allow_response(request_id,
                               Json{{"questions", std::move(questions)}, {"answers", std::move(answers)}});
}

Json claude_interrupt_request(std::string_view request_id) {
  return Json{{"type", "control_request"},
              {"request_id", std::string(request_id)},
              {"request", Json{{"subtype", "interrupt"}}}};
}

std::string line_text(const Json& line) {
  // A text that is not UTF-8 (a file name, a paste) must not throw mid-turn.
  std::string out = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '\n';
  return out;
}

std::string next_interrupt_request_id() {
  static std::atomic<uint64_t> counter{1};
  return "int-" + std::to_string(counter.fetch_add(1));
}

}  // namespace tw::claude
