// oauth_login: the readers of the agent CLIs' login, status and usage output.
#include "drivers/claude/login.h"
#include "drivers/claude/subscription_usage.h"
#include "drivers/kimi/login.h"
#include "drivers/kimi/subscription_usage.h"
#include "features/providers/oauth_login/oauth_login.h"
#include "fuzz/fuzz.h"

using namespace tw::oauth_login;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  constexpr int64_t kNow = 1766000000000;  // a fixed clock keeps runs repeatable
  split_cli_words(text);
  auto plain = strip_ansi_codes(text);
  next_nonempty_line(text);
  output_tail(text);
  tw::claude::claude_status_from_output(text);
  tw::claude::qoder_status_from_output(text);
  tw::kimi::jwt_subject(text);
  tw::claude::claude_usage_result_text(text);
  tw::claude::parse_claude_usage_text(plain, kNow);
  tw::claude::parse_usage_reset(text, kNow);
  tw::kimi::kimi_assistant_texts(text);
  tw::kimi::scan_usage_percentages(text);
  for (auto line : tw::fuzz::lines(text)) {
    extract_device_url(line);
    tw::claude::parse_usage_week_line(line, kNow);
  }
  return 0;
}
