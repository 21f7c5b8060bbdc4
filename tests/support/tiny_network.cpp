/*
 * Supplies network settings small enough for quick tests, either as JSON overrides or written
 * straight into a VESKConfig. The large variant starts from the tiny one and replaces some of its
 * keys.
 */
#include "support/tiny_network.hpp"

#include "vesk/encoder/config.hpp"

namespace vesk::test {

// Only the xy hash size, xy level count, epochs and training mode come from `n`; the rest is fixed
// here.
Json tiny_network_override(const TinyNetwork& n) {
  return Json::object({{"xy_hash_size", n.xy_hash_size},
                       {"xy_base_resolution", 4},
                       {"xy_n_levels", n.xy_n_levels},
                       {"xy_per_level_scale", 1.8},
                       {"xy_features_per_level", 2},
                       {"t_hash_size", 8},
                       {"t_base_resolution", 2},
                       {"t_n_levels", 2},
                       {"t_per_level_scale", 1.5},
                       {"t_features_per_level", 2},
                       {"spatial_scale", 1.0},
                       {"decoder_hidden", 16},
                       {"n_hidden_layers", 1},
                       {"disable_temporal", false},
                       {"epochs", n.epochs},
                       {"lr", 0.01},
                       {"lr_hash", 0.01},
                       {"train_mode", n.train_mode},
                       {"early_stop", false}});
}

// Keys not replaced below, such as the decoder and the temporal ones, keep their tiny values.
Json large_network_override() {
  Json o = tiny_network_override();
  o["xy_hash_size"] = 24;
  o["xy_base_resolution"] = 16;
  o["xy_n_levels"] = 16;
  o["xy_per_level_scale"] = 2.0;
  o["xy_features_per_level"] = 8;
  return o;
}

// Changes `c` in place; settings not assigned here, the learning rates among them, stay as the
// caller left them.
void train_briefly(VESKConfig& c, int epochs) {
  c.epochs = epochs;
  c.train_mode = "native_cpu";
  c.xy_hash_size = 10;
  c.t_hash_size = 8;
  c.decoder_hidden = 16;
  c.n_hidden_layers = 1;
  c.early_stop = false;
  c.bake_preview = false;
}

}  // namespace vesk::test
