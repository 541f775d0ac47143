// kimi: the check of a plugin archive's entry name; a name it lets through has no ".."
// piece and does not start at a root.
#include <exception>

#include "drivers/kimi/plugins/plugins.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto name = tw::fuzz::as_text(data, size);
  try {
    tw::kimi::check_archive_entry_path(name);
  } catch (const std::exception&) {
    return 0;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    TW_FUZZ_CHECK(name.substr(start, end - start) != "..", "a \"..\" piece passed");
    start = end + 1;
  }
  TW_FUZZ_CHECK(!(name.size() >= 2 && (name[0] == '/' || name[0] == '\\') && (name[1] == '/' || name[1] == '\\')),
                "a network path passed");
  return 0;
}
