#include "base/text/folded_find.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tw::helpers {
namespace {

// The first position where any needle stands, ASCII letters of the bytes folded, compared
// one position and one needle at a time.
FoldedHit plainly(std::string_view hay, const std::vector<std::string_view>& needles) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i <= hay.size(); ++i) {
    for (size_t j = 0; j < needles.size(); ++j) {
      std::string_view n = needles[j];
      if (n.size() > hay.size() - i) continue;
      size_t k = 0;
      while (k < n.size() && fold(hay[i + k]) == n[k]) ++k;
      if (k == n.size()) return {i, j};
    }
  }
  return {};
}

void expect_same(std::string_view hay, const std::vector<std::string_view>& needles) {
  const FoldedHit want = plainly(hay, needles);
  const FoldedHit got = find_folded_any(hay, needles);
  EXPECT_EQ(got.at, want.at);
  if (want.at != kNone) {
    EXPECT_EQ(got.which, want.which);
  }
  if (needles.size() == 1) {
    EXPECT_EQ(find_folded(hay, needles[0]), want.at);
  }
}

TEST(FoldedFindTest, AnyOfSeveralNeedlesAsOneAtATime) {
  const std::string pad(100, '.');
  struct Case {
    const char* name;
    std::string hay;
    std::vector<std::string_view> needles;
  };
  const std::vector<Case> cases = {
      {"the earlier of two", pad + "beta" + pad + "alpha", {"alpha", "beta"}},
      {"both begin at one place: the first listed", pad + "needles" + pad, {"needles", "needle"}},
      {"the shorter listed first", pad + "needles" + pad, {"need", "needles"}},
      {"a hit in the first bytes", "QUOKKA" + pad, {"zanzibar", "quokka"}},
      {"a hit that ends the bytes", pad + "Zanzibar-Quokka", {"zanzibar-quokka", "quokka"}},
      {"a needle as long as the bytes", "AbC", {"abc"}},
      {"a needle longer than the bytes", "ab", {"abc", "b"}},
      {"nothing there", pad + pad, {"x", "yz"}},
      {"a capital in the needle never matches", pad + "ABC abc", {"aBc"}},
      {"OR 0x20 lets '{' and '[' through only to be refused", pad + "[x{" + pad, {"{x["}},
      {"bytes outside ASCII compared as they are", pad + "ÉTÉ été" + pad, {"été"}},
      {"a line feed is a byte like any other", pad + "foo\nbar", {"foobar", "o\nb"}},
      {"five needles: the later group finds the earlier hit",
       pad + "e5 d4 c3 b2 a1" + pad,
       {"a1", "b2", "c3", "d4", "e5"}},
      {"five needles: the first group's hit stays the earlier",
       pad + "a1 e5" + pad,
       {"a1", "b2", "c3", "d4", "e5"}},
      {"the same needle twice", pad + "dup" + pad, {"dup", "dup"}},
      {"an empty needle is at the start", "abc", {"abc", ""}},
      {"an empty needle after one that begins there", "abc", {"b", "", "abc"}},
      {"no needles", "abc", {}},
      {"empty bytes", "", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(c.hay, c.needles);
  }
}

// Every length and place around the vector loop's blocks and its tail.
TEST(FoldedFindTest, RandomBytesAsOneAtATime) {
  std::mt19937 rng(17);
  const std::string alphabet = "abAB{[ \n\xc3\xa9-";
  std::vector<std::string> words = {"ab",
                                    "ba",
                                    "a-b",
                                    "abab",
                                    "b{",
                                    "\xc3\xa9"
                                    "a",
                                    "bbbbbbbbba",
                                    "a"};
  for (int round = 0; round < 3000; ++round) {
    std::string hay;
    const size_t n = rng() % 140;
    for (size_t i = 0; i < n; ++i) hay += alphabet[rng() % alphabet.size()];
    std::vector<std::string_view> needles;
    const size_t k = 1 + rng() % 6;
    for (size_t j = 0; j < k; ++j) needles.push_back(words[rng() % words.size()]);
    SCOPED_TRACE("round " + std::to_string(round));
    expect_same(hay, needles);
  }
}

}  // namespace
}  // namespace tw::helpers
