// dsh: the session map's stored text and the port line of `dsh web`.
#include "drivers/dsh/dsh.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::dsh::parse_dsh_session_map(text);
  for (auto line : tw::fuzz::lines(text)) tw::dsh::parse_dsh_port(line);
  tw::dsh::parse_version_token(text);
  return 0;
}
