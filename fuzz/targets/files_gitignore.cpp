// files: gitignore rules (the text before the first NUL) matched against paths (one a
// line after it, a trailing "/" marks a folder).
#include "features/files/gitignore.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [rules_text, paths] = tw::fuzz::cut(tw::fuzz::as_text(data, size), std::string_view("\0", 1));
  tw::files::IgnoreRules rules;
  rules.add_lines(rules_text);
  for (auto line : tw::fuzz::lines(paths)) {
    bool dir = !line.empty() && line.back() == '/';
    if (dir) line.remove_suffix(1);
    rules.match(line, dir);
    rules.is_ignored(line, dir);
  }
  for (auto line : tw::fuzz::lines(rules_text)) tw::files::wildmatch(line, paths);
  return 0;
}
