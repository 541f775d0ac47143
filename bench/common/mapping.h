// What the mapping benchmarks share: agent output recorded from a pinned CLI, repeated to a
// size and held in memory for the mapping and in a file for the reference, the mapping timed
// against `jq -c .` over that file in the same run, and their command line.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "versus.h"

namespace tw::bench {

// The non-empty lines of `file`.
inline std::vector<std::string> read_recorded_lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The lines a benchmark maps, and the same lines in the file jq reads.
class LineStream {
 public:
  void add(std::string line) {
    bytes_ += line.size() + 1;
    lines_.push_back(std::move(line));
  }
  // `recorded` over and over until there are `count` lines.
  void repeat(const std::vector<std::string>& recorded, size_t count) {
    for (size_t i = 0; i < count; ++i) add(recorded[i % recorded.size()]);
  }
  // `file`'s recorded lines over and over until there are `count`, written for jq; false,
  // with the reason on standard error, when there is nothing to repeat or no file.
  bool repeat_recorded(const std::filesystem::path& file, size_t count, std::string_view family) {
    auto recorded = read_recorded_lines(file);
    if (recorded.empty()) {
      std::cerr << "no lines in " << file << "\n";
      return false;
    }
    repeat(recorded, count);
    return write_file(family);
  }
  // Writes the lines to a temporary file named after `family`; false when that failed.
  bool write_file(std::string_view family) {
    file_ = std::filesystem::temp_directory_path() /
            ("tw-" + std::string(family) + "-bench-" + std::to_string(::getpid()) + ".jsonl");
    std::ofstream out(file_, std::ios::binary);
    for (const auto& l : lines_) out << l << '\n';
    return static_cast<bool>(out);
  }
  void remove_file() {
    std::error_code ec;
    if (!file_.empty()) std::filesystem::remove(file_, ec);
  }
  // The lines each ended by a newline, as a reader receives them.
  std::string joined() const {
    std::string out;
    out.reserve(bytes_);
    for (const auto& l : lines_) (out += l) += '\n';
    return out;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  size_t bytes() const { return bytes_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::vector<std::string> lines_;
  size_t bytes_ = 0;
  std::filesystem::path file_;
};

// Times `map` against jq over the stream's file with the counters every mapping benchmark
// prints; `speedup` (jq time / mapping time) is the one its target names. `unit` names
// what one line is.
template <class Map>
void map_versus_jq(benchmark::State& state, const LineStream& stream, const char* unit, Map&& map) {
  auto t = time_versus(
      state, "jq did not run", [&] { return time_jq_compact(stream.file()); },
      [&] { benchmark::DoNotOptimize(map()); });
  if (!t) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes()));
  state.counters[unit] = static_cast<double>(stream.lines().size());
  state.counters["stream_mb"] = static_cast<double>(stream.bytes()) / (1 << 20);
  state.counters["jq_s"] = t->reference / static_cast<double>(state.iterations());
  state.counters["speedup"] = t->reference / t->ours;
}

// A mapping benchmark's command line: `--<size_flag>=N` and `--<input_flag>=PATH` (each
// with its default) are read ahead of the benchmark library's own flags.
struct MappingArgs {
  const char* size_flag;
  size_t size;
  const char* input_flag;
  std::filesystem::path input;
};

// Reads the command line, makes the stream with `build(input, size)`, runs the registered
// benchmarks and removes the stream's file.
inline int mapping_main(int argc, char** argv, MappingArgs args, LineStream& stream,
                        const std::function<bool(const std::filesystem::path&, size_t)>& build) {
  const std::string size_prefix = std::string("--") + args.size_flag + "=";
  const std::string input_prefix = std::string("--") + args.input_flag + "=";
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind(size_prefix, 0) == 0) {
      args.size = std::stoul(a.substr(size_prefix.size()));
    } else if (a.rfind(input_prefix, 0) == 0) {
      args.input = a.substr(input_prefix.size());
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!build(args.input, args.size)) return 1;
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stream.remove_file();
  return 0;
}

}  // namespace tw::bench
