// bridge: one opened device message read as a remote request; the reader never throws,
// and a request that reads keeps its reply address.
#include "features/bridge/bridge.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tw::bridge::parse_bridge_request(tw::fuzz::as_text(data, size));
  if (!r) return 0;
  auto id = tw::bridge::reply_id_of(*r);
  TW_FUZZ_CHECK(!id || r->index() != 4, "close_task has no reply address");
  return 0;
}
