// pi: the data of Pi's RPC replies (get_commands, thinking levels, ask payloads), the
// package filters and memory settings a command carries, and the package source and
// version texts; refusals are AppErrors, never a crash.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/pi/packages.h"
#include "drivers/pi/palette_probe.h"
#include "drivers/pi/pi.h"
#include "fuzz/fuzz.h"

namespace {
template <class F>
void refused_ok(F&& f) {
  try {
    f();
  } catch (const tw::AppError&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::pi::pi_version_token(text);
  refused_ok([&] { tw::pi::parse_pi_scope(text); });
  refused_ok([&] {
    auto source = tw::pi::validate_pi_package_source(text);
    tw::pi::classify_pi_source(source);
    tw::pi::describe_pi_source(source, tw::fuzz::scratch_dir());
  });

  auto line = tw::pi::parse_pi_line(text);
  auto* json = std::get_if<nlohmann::json>(&line);
  if (!json) return 0;
  tw::pi::check_pi_get_commands_reply(*json);
  const nlohmann::json& payload = json->is_object() && json->contains("data") ? (*json)["data"] : *json;
  refused_ok([&] { tw::pi::parse_pi_get_commands(payload); });
  refused_ok([&] { tw::pi::parse_pi_thinking_levels(payload); });
  refused_ok([&] { tw::pi::read_pi_package_filters(payload); });
  refused_ok([&] { tw::pi::pi_memory_config_from_json(payload); });
  tw::pi::parse_pi_ask_payload(payload);
  return 0;
}
