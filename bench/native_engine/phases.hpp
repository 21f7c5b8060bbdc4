#pragma once

// The phase table of bench_native_engine (phases.cpp).

#include <cstddef>
#include <string>

namespace native_engine_bench {

// What this machine does at most, on `threads` threads together.
struct Limits {
  int threads = 1;
  double flops = 0;    // single-precision flop/s of independent FMAs
  double bytes = 0;    // bytes/s streamed over four arrays read and written
  double lookups = 0;  // random 16-byte reads/s in a 2 MB table
};

Limits measure_limits(int threads);

// Profiles training steps of one network at one batch size and thread count
// and prints the time of each phase beside its limit: `one` measured on one
// thread, `all` on every core.
void print_phase_table(const std::string& name, const std::string& json, std::size_t batch, int threads,
                       const Limits& one, const Limits& all, double min_seconds);

}  // namespace native_engine_bench
