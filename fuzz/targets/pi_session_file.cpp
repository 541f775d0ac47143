// pi: a session file of Pi's own (JSON lines forming a tree through parentId) read into
// history and forked at a user message; the fork stays in the session's folder.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/pi/pi.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  const auto dir = tw::fuzz::scratch_dir() / "pi";
  std::filesystem::create_directories(dir);
  const auto file = dir / "session.jsonl";
  tw::fuzz::write_file(file, text);
  tw::pi::load_pi_session_history(file);

  auto entries = tw::pi::parse_pi_session_lines(text);
  auto ids = tw::pi::collect_entry_ids(entries);
  if (!entries.empty()) {
    auto branch = tw::pi::pi_branch_walk(entries, ids, entries.size() - 1);
    TW_FUZZ_CHECK(!branch.empty() && branch.back() == entries.size() - 1, "the branch does not end at the last entry");
    std::vector<nlohmann::json> messages;
    for (size_t at : branch) {
      TW_FUZZ_CHECK(at < entries.size(), "the branch names an entry that is not there");
      if (entries[at].is_object() && entries[at].contains("message")) messages.push_back(entries[at]["message"]);
    }
    tw::pi::pi_messages_to_history(messages);
  }
  for (uint32_t ordinal = 0; ordinal < 2; ++ordinal) {
    try {
      auto fork = tw::pi::fork_pi_session_file_at(file, ordinal, 1766000000000000000);
      TW_FUZZ_CHECK(fork.parent_path() == dir, "a fork was written outside the session's folder");
      std::error_code ec;
      std::filesystem::remove(fork, ec);
    } catch (const tw::AppError&) {
    }
  }
  return 0;
}
