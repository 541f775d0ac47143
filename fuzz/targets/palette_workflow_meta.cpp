// palette: a workflow script's `export const meta` literal and a command file's path.
#include "agent_config/palette/palette.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::palette::parse_workflow_meta(text);
  tw::palette::meta_string_field(text, "description");
  if (auto name = tw::palette::command_name_from_path(text)) {
    TW_FUZZ_CHECK(!name->empty(), "an empty command name");
    std::string_view rest = *name;
    while (true) {
      auto [part, after] = tw::fuzz::cut(rest, "/");
      TW_FUZZ_CHECK(!part.empty() && part != "..", "a command name with an empty or climbing part");
      if (part.size() == rest.size()) break;
      rest = after;
    }
  }
  return 0;
}
