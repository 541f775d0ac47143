// A gitignore rule list: the pattern syntax of .gitignore files (comments, "!" negation,
// trailing "/" for folders, anchoring by a leading or inner "/", "*", "?", "[...]", "**"),
// every pattern read relative to one root. Matching is case-sensitive and pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::files {

class IgnoreRules {
 public:
  enum class Match { kNone, kIgnore, kKeep };

  // Adds the lines of one rule file, after those added before.
  void add_lines(std::string_view text);
  bool empty() const { return rules_.empty(); }

  // The last rule that matches `rel` ("/"-separated, relative to the root) decides.
  Match match(std::string_view rel, bool is_dir) const;

  // `rel` itself, then each parent folder nearest first: the first level any rule matches
  // decides (so "!keep.txt" re-includes keep.txt below an ignored folder).
  bool is_ignored(std::string_view rel, bool is_dir) const;

 private:
  struct Rule {
    std::string pattern;  // without "!", trailing "/" and a leading "/"
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole path, not the last name
  };
  std::vector<Rule> rules_;
};

// Shell-style match of `text` against `pattern` the way gitignore does it with path names:
// "*" and "?" stop at "/", "**" between slashes spans folders.
bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace tw::files
