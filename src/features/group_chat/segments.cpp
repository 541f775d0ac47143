// Closing a reply's text and segments; shared by the start-up repair and the stop path.
#include "features/group_chat/group_chat.h"
#include "store/providers.h"

namespace tw::group_chat {

void append_text_segment(std::vector<store::GroupSegment>& segments, std::string_view text) {
  if (!segments.empty() && segments.back().kind == store::GroupSegment::Kind::kText) {
    segments.back().text += "\n\n";
    segments.back().text += text;
    return;
  }
  segments.push_back(store::GroupSegment::text_run(std::string(text)));
}

void mark_running_tools_stopped(std::vector<store::GroupSegment>& segments, std::string_view mark) {
  for (auto& s : segments) {
    if (s.kind != store::GroupSegment::Kind::kTool || s.status != "running") continue;
    s.status = "err";
    s.result = std::string(mark);
  }
}

std::string close_reply_text(std::string_view content, std::string_view mark) {
  std::string trimmed = store::trim_unicode(content);
  if (trimmed.empty()) return std::string(mark);
  return trimmed + "\n\n" + std::string(mark);
}

}  // namespace tw::group_chat
