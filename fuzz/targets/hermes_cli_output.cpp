// hermes: the text of `hermes lsp list` and `hermes gateway status`, and an exported
// session (its first line's JSON) read into history.
#include "base/core/core.h"
#include "drivers/hermes/detect.h"
#include "drivers/hermes/history.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  std::vector<tw::hermes::HermesLspServer> servers;
  for (auto line : tw::fuzz::lines(text)) {
    if (auto s = tw::hermes::parse_lsp_list_line(line)) servers.push_back(std::move(*s));
  }
  tw::hermes::lsp_component(std::string(text), servers);
  tw::hermes::gateway_text_running(text);
  try {
    tw::hermes::hermes_history_from_export(text);
  } catch (const tw::AppError&) {
  }
  return 0;
}
