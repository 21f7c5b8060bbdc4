#pragma once

#include <cstdint>
#include <string>

#include "vesk/core/json.hpp"

namespace vesk {
struct VESKConfig;
}

namespace vesk::test {

// A tiny network trained for a few short epochs on the CPU, as the tiled
// encoder's params_override takes it: every chunk of a test trains in well
// under a second.
struct TinyNetwork {
  int epochs = 4;
  std::int64_t xy_hash_size = 10;
  std::int64_t xy_n_levels = 3;
  std::string train_mode = "native_cpu";
};
Json tiny_network_override(const TinyNetwork& network = {});

// Every network key given (the planner is not asked): 16 spatial levels of up
// to 2^24 slots and 8 features, about 10^9 weights a chunk, for plans that
// must be refused for their size before anything trains.
Json large_network_override();

// A planned configuration cut down to a few seconds of CPU training.
void train_briefly(VESKConfig& c, int epochs = 1);

}  // namespace vesk::test
