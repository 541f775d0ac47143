// kimi: plugins/installed.json read from a home of our own; a list that reads is written
// back and reads back the same.
#include <cstdlib>
#include <exception>

#include "drivers/kimi/plugins/plugins.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool home = [] {
    auto h = tw::fuzz::scratch_dir() / "kimi-home";
    std::filesystem::create_directories(h / "plugins");
    setenv("KIMI_CODE_HOME", h.c_str(), 1);
    return true;
  }();
  (void)home;
  auto file = tw::kimi::kimi_installed_json_path();
  std::filesystem::create_directories(file.parent_path());
  tw::fuzz::write_file(file, tw::fuzz::as_text(data, size));
  std::vector<tw::kimi::InstalledEntry> entries;
  try {
    entries = tw::kimi::read_kimi_installed_plugins();
  } catch (const std::exception&) {
    return 0;
  }
  tw::fuzz::write_file(file, tw::kimi::installed_json_text(entries));
  std::vector<tw::kimi::InstalledEntry> again;
  try {
    again = tw::kimi::read_kimi_installed_plugins();
  } catch (const std::exception& e) {
    tw::fuzz::fail(std::string("the written list does not read back: ") + e.what());
  }
  TW_FUZZ_CHECK(again == entries, "the written list reads back different");
  return 0;
}
