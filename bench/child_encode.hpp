#pragma once

// What the benches that run tiled encodes share: the network each chunk
// trains, cut down so that the bench measures the road rather than training,
// and the wait for an encode run in a child process, whose resource use
// (peak resident memory above all) is then its own.

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "vesk/core/json.hpp"

namespace vesk::bench {

// The network keys a bench sets; the others are alike for every bench.
struct BenchNetwork {
  std::int64_t xy_hash_size = 16;
  std::int64_t xy_n_levels = 8;
  std::int64_t t_hash_size = 14;
  std::int64_t t_n_levels = 4;
  std::int64_t decoder_hidden = 32;
  std::int64_t n_hidden_layers = 2;
  int epochs = 1;
  // The trainer's own batch size when not set.
  std::optional<std::int64_t> batch_size = std::nullopt;
};

// The network as the tiled encoder's params_override takes it, trained on
// the CPU with no early stop, so that every run trains alike.
inline Json bench_network_override(const BenchNetwork& n) {
  Json o = Json::object({{"xy_hash_size", n.xy_hash_size},
                         {"xy_base_resolution", 8},
                         {"xy_n_levels", n.xy_n_levels},
                         {"xy_per_level_scale", 1.5},
                         {"xy_features_per_level", 2},
                         {"t_hash_size", n.t_hash_size},
                         {"t_base_resolution", 4},
                         {"t_n_levels", n.t_n_levels},
                         {"t_per_level_scale", 1.5},
                         {"t_features_per_level", 2},
                         {"spatial_scale", 1.0},
                         {"decoder_hidden", n.decoder_hidden},
                         {"n_hidden_layers", n.n_hidden_layers},
                         {"disable_temporal", false},
                         {"epochs", n.epochs},
                         {"lr", 0.01},
                         {"lr_hash", 0.01},
                         {"train_mode", "native_cpu"}});
  if (n.batch_size) o["batch_size"] = *n.batch_size;
  o["early_stop"] = false;
  return o;
}

// Waits for the child encode `pid`: its resource use, or an error naming
// `what` when it failed.
inline rusage wait_for_encode(pid_t pid, const std::string& what = "child") {
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " encode failed");
  return usage;
}

// The peak resident memory of a child that ended, in MB.
inline double peak_mb(const rusage& usage) { return static_cast<double>(usage.ru_maxrss) / 1024.0; }

}  // namespace vesk::bench
