#include "base/core/core.h"
#include "drivers/claude/claude.h"
#include "fuzz/fuzz.h"

using namespace tw::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  // The first line names the prompt ids to keep; the rest is the transcript.
  auto [keep_line, transcript] = tw::fuzz::cut(text, "\n");
  std::set<std::string> keep;
  for (auto id = keep_line; !id.empty();) {
    auto [head, rest] = tw::fuzz::cut(id, " ");
    keep.emplace(head);
    if (head.size() == id.size()) break;
    id = rest;
  }
  auto path = tw::fuzz::scratch_dir() / "rollback.jsonl";
  tw::fuzz::write_file(path, transcript);
  try {
    rollback_jsonl(path, keep);
  } catch (const tw::AppError&) {
  }
  return 0;
}
