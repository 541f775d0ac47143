// acp: a Kimi background task's status file, a prompt's request id and a task id.
#include "drivers/acp/acp.h"
#include "drivers/kimi/kimi.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  if (auto s = tw::kimi::parse_kimi_task_status(text)) {
    TW_FUZZ_CHECK(!s->status.empty(), "a task status without a status");
    tw::kimi::kimi_task_final_status(*s);
  }
  if (auto id = tw::acp::parse_acp_request_id(text)) {
    TW_FUZZ_CHECK(tw::acp::parse_acp_request_id(std::to_string(*id)) == id, "a request id does not read back");
  }
  if (tw::kimi::is_plain_task_id(text)) {
    TW_FUZZ_CHECK(text.find('/') == std::string_view::npos && text != ".." && text != ".", "a task id that is a path");
  }
  return 0;
}
