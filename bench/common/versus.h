// Timing against a reference tool in the same run, so that a ratio does not depend on how
// busy or fast the machine is.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

namespace tw::bench {

struct VersusTotals {
  double reference = 0;  // seconds over all iterations
  double ours = 0;
};

// Each iteration runs the reference once (it answers its seconds, or less than zero when
// it could not run) and then ours, whose time is the iteration's. None, with the benchmark
// skipped with `failure`, when the reference did not run.
template <class Reference, class Ours>
std::optional<VersusTotals> time_versus(benchmark::State& state, const char* failure, Reference&& reference,
                                        Ours&& ours) {
  VersusTotals totals;
  for (auto _ : state) {
    double ref = reference();
    if (ref < 0) {
      state.SkipWithError(failure);
      return std::nullopt;
    }
    auto start = std::chrono::steady_clock::now();
    ours();
    double own = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(own);
    totals.reference += ref;
    totals.ours += own;
  }
  return totals;
}

}  // namespace tw::bench
