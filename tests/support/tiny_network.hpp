#pragma once

#include <cstdint>
#include <string>

#include "vesk/core/json.hpp"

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

}  // namespace vesk::test
