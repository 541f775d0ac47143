#include "base/core/core.h"
#include "drivers/claude/claude.h"
#include "fuzz/fuzz.h"

using namespace tw::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  // The first byte picks the user message to rewind to; the rest is the transcript.
  if (text.empty()) return 0;
  uint64_t index = static_cast<unsigned char>(text[0]) % 8;
  auto dir = tw::fuzz::scratch_dir() / "rewind";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = dir / "session.jsonl";
  tw::fuzz::write_file(path, text.substr(1));
  try {
    rewind_transcript(path, index, [] { return int64_t{1700000000000}; });
  } catch (const tw::AppError&) {
  }
  return 0;
}
