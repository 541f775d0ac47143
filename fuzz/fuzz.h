// Shared helpers of the fuzz targets: the input as text, a private scratch folder for
// parsers that read files, and the check that turns a broken property into a crash
// libFuzzer can report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first `sep` and the text after it (everything and "" without one).
std::pair<std::string_view, std::string_view> cut(std::string_view text, std::string_view sep);
// Lines without their "\n".
std::vector<std::string_view> lines(std::string_view text);

// A folder of this process, made on first use and removed at exit.
const std::filesystem::path& scratch_dir();
void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);

// Prints `what` with the input's size and aborts, so the fuzzer keeps the input.
[[noreturn]] void fail(std::string_view what);

}  // namespace tw::fuzz

#define TW_FUZZ_CHECK(cond, what) \
  do {                            \
    if (!(cond)) ::tw::fuzz::fail(what); \
  } while (0)
