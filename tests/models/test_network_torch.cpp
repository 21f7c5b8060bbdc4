// The portable network on LibTorch: hash-grid geometry and lookup, network
// assembly, forward pass, flat weight vector, gradients, and the forward
// cross-check against the CPU reference built on the CUDA-library seam.

#include <torch/torch.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cpu_tcnn.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/models/network.hpp"
#include "vesk/models/network_torch.hpp"

using namespace vesk;
using vesk::detail::HashGridTorch;
using vesk::test::CpuBindings;
using vesk::test::latent_settings;
using vesk::test::small_settings;

namespace {

// The generator is seeded on each call, so the same arguments give the same points on each run.
// Values are drawn in the array's element order and lie in [lo, hi); a caller that wants points
// outside the unit cube passes wider bounds.
NDArray<float> random_coords(std::size_t n, std::size_t d, float lo, float hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  NDArray<float> x({n, d});
  for (float& v : x) v = u(gen);
  return x;
}

// Gives n floats from [-1, 1), repeatable by seed. The tests use them as table or weight contents,
// far larger than the 1e-4 bound of a fresh table, so a wrongly read entry shows up clearly in the
// output.
std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(gen);
  return v;
}

// Builds an integer array with one vertex per row. The width comes from the first row, so the list
// must hold at least one row (at(0) throws on an empty one) and no later row may be longer than
// the first.
NDArray<std::int64_t> points(std::vector<std::vector<std::int64_t>> rows) {
  NDArray<std::int64_t> out({rows.size(), rows.at(0).size()});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows[i].size(); ++j) out(i, j) = rows[i][j];
  }
  return out;
}

// Sums in double, so that many small float differences are not lost to rounding. A shape mismatch
// is recorded as a test failure, and two empty arrays give 0 instead of a division by zero.
double mean_abs_diff(const NDArray<float>& a, const NDArray<float>& b) {
  EXPECT_EQ(a.shape(), b.shape());
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::fabs(a[i] - b[i]);
  return a.size() ? sum / static_cast<double>(a.size()) : 0.0;
}

}  // namespace

// ---- hash-grid geometry -------------------------------------------------------

TEST(HashGridTorch, LevelGeometry) {
  struct Case {
    std::string name;
    std::int64_t dim, levels, F, log2;
    double base, scale;
    std::vector<std::int64_t> resolutions, sizes;
    std::vector<bool> hashed;
    std::vector<std::int64_t> offsets;  // a prefix of the offsets
  };
  // Offsets count floats, not entries: each level adds its entry count times F. With F = 2, level
  // 0 has 16 * 16 = 256 entries and adds 512, level 1 has 1024 and adds 2048, which gives 2560.
  std::vector<std::int64_t> res16, sizes16, offsets16 = {0, 512, 2560, 10752, 43520, 174592, 698880};
  std::vector<bool> hashed16;
  for (int l = 0; l < 16; ++l) {
    res16.push_back(16LL << l);
    sizes16.push_back(std::min<std::int64_t>(524288, (16LL << l) * (16LL << l)));
    // A level is hashed once its full lattice no longer fits the table of 2^19 = 524288 entries.
    // Level 5 has 512 * 512 = 262144 vertices and stays dense; level 6 has 1024 * 1024 = 1048576
    // and is hashed.
    hashed16.push_back(l >= 6);
  }
  // From level 6 on, each level takes the full table, 524288 entries * 2 features = 1048576
  // floats. Ten such steps from 698880 end at 11184640, the total checked again for the big grid
  // below.
  for (int l = 7; l <= 16; ++l) offsets16.push_back(offsets16.back() + 1048576);
  // The cases pin the size rules. A dense level is rounded up to a multiple of 8 entries (27 to
  // 32), and a lattice that exactly fills the table, 32^3 = 2^15, is still dense. 12^3 = 1728
  // exceeds 2^10, so that level is hashed with 1024 entries. Resolutions are rounded up: 121.49998
  // gives 122, where rounding to nearest would give 121.
  const std::vector<Case> cases = {
      {"2-D, 16 levels", 2, 16, 2, 19, 16, 2.0, res16, sizes16, hashed16, offsets16},
      {"3-D, all dense",
       3,
       4,
       2,
       15,
       4,
       2.0,
       {4, 8, 16, 32},
       {64, 512, 4096, 32768},
       {false, false, false, false},
       {0, 128, 1152, 9344, 74880}},
      {"3-D, 27 rounds to 32",
       3,
       3,
       2,
       10,
       3,
       2.0,
       {3, 6, 12},
       {32, 216, 1024},
       {false, false, true},
       {0, 64, 496, 2544}},
      {"1-D, 13 rounds to 16", 1, 1, 2, 4, 13, 2.0, {13}, {16}, {false}, {0, 32}},
      {"tiny table", 2, 1, 1, 2, 16, 2.0, {16}, {4}, {true}, {0, 4}},
      {"ceil, not round", 2, 1, 1, 19, 121.49998, 2.0, {122}, {align8(122 * 122)}, {false}, {0, align8(122 * 122)}},
      {"ceil of 273.375", 2, 1, 1, 19, 273.375, 2.0, {274}, {align8(274 * 274)}, {false}, {0, align8(274 * 274)}},
      {"no levels", 2, 0, 2, 19, 16, 2.0, {}, {}, {}, {0}},
  };
  for (const auto& c : cases) {
    const HashGridTorch grid(c.dim, c.levels, c.F, c.log2, c.base, c.scale);
    const auto& g = grid.geometry();
    EXPECT_EQ(g.resolutions, c.resolutions) << c.name;
    EXPECT_EQ(g.level_sizes, c.sizes) << c.name;
    EXPECT_EQ(g.level_is_hashed, c.hashed) << c.name;
    // This check must be fatal, because the next comparison copies c.offsets.size() elements from
    // the front of the list and would read past its end if it were shorter.
    ASSERT_GE(g.level_offsets_list.size(), c.offsets.size()) << c.name;
    EXPECT_EQ(std::vector<std::int64_t>(g.level_offsets_list.begin(), g.level_offsets_list.begin() + c.offsets.size()),
              c.offsets)
        << c.name;
    // There is one offset per level plus a closing one, which is the parameter count. A grid
    // without levels therefore still holds the single offset 0 and has no parameters.
    EXPECT_EQ(g.level_offsets_list.size(), static_cast<std::size_t>(c.levels + 1)) << c.name;
    EXPECT_EQ(grid.n_params(), g.level_offsets_list.back()) << c.name;
    EXPECT_EQ(grid.output_dim(), c.levels * c.F) << c.name;
    for (std::size_t l = 0; l < c.resolutions.size(); ++l) {
      // Every case grows by 2.0: the raw scale is the float32 base times 2^l, exactly.
      EXPECT_EQ(g.level_scales[l],
                static_cast<double>(static_cast<float>(c.base)) * std::ldexp(1.0, static_cast<int>(l)) - 1.0)
          << c.name << " level " << l;
    }
  }
  const HashGridTorch big(2, 16, 2, 19, 16, 2.0);
  EXPECT_EQ(big.n_params(), 11184640);
  EXPECT_EQ(big.output_dim(), 32);
  // 16 * 2^15 - 1 = 524287: the scale is one less than the resolution.
  EXPECT_EQ(big.geometry().level_scales[15], 524287.0);
  // Fresh tables are small: the optimiser starts near zero.
  for (float v : big.params()) ASSERT_LE(std::fabs(v), 1e-4f);
}

// Row c of the corner table holds the bits of c, lowest bit on axis 0. In 3-D, corner 1 is (1, 0,
// 0), corner 3 is (1, 1, 0) and corner 4 is (0, 0, 1). The pointwise reference visits corners in
// the same order.
TEST(HashGridTorch, CornerTables) {
  EXPECT_EQ(HashGridTorch(1, 1, 1, 4, 4, 2.0).corner_offsets().to_vector(), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(HashGridTorch(1, 1, 1, 4, 4, 2.0).corner_mask().to_vector(), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(HashGridTorch(2, 1, 1, 4, 4, 2.0).corner_offsets().to_vector(),
            (std::vector<std::int64_t>{0, 0, 1, 0, 0, 1, 1, 1}));
  const auto c3 = HashGridTorch(3, 1, 1, 4, 4, 2.0).corner_offsets();
  EXPECT_EQ(c3.shape(), (Shape{8, 3}));
  EXPECT_EQ(c3.to_vector(),
            (std::vector<std::int64_t>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}));
}

// ---- hash-grid lookup -----------------------------------------------------------

TEST(HashGridTorch, HashAndDenseIndexExamples) {
  // Only the dimension matters to the hash here: the table size is an argument, so one grid per
  // dimension serves all the cases.
  const HashGridTorch g2(2, 1, 1, 4, 4, 2.0), g3(3, 1, 1, 4, 4, 2.0);
  struct Hash {
    const HashGridTorch* grid;
    std::vector<std::int64_t> vertex;
    std::int64_t table_size, expected;
  };
  const std::int64_t big = std::int64_t{1} << 33;  // larger than any hash: the raw XOR
  // The hash multiplies each coordinate by its axis factor, keeps the low 32 bits, XORs the axes
  // and takes the result modulo the table size. For (3, 5), 5 * 2654435761 mod 2^32 = 387276917,
  // and XOR with 3 gives 387276918; modulo 4096 that is 118. A coordinate of -1 wraps to 2^32 - 1
  // before the modulo.
  for (const Hash& h : std::vector<Hash>{{&g2, {3, 5}, big, 387276918},
                                         {&g2, {3, 5}, 524288, 352374},
                                         {&g2, {3, 5}, 4096, 118},
                                         {&g2, {1, 0}, big, 1},
                                         {&g2, {0, 1}, big, 2654435761},
                                         {&g3, {3, 5, 7}, big, 1191511397},
                                         {&g2, {-1, 0}, big, 4294967295},
                                         {&g2, {-1, 0}, 524288, 524287}}) {
    const auto list = points({h.vertex});
    EXPECT_EQ(h.grid->hash_index(list, h.table_size)[0], h.expected);
    // The batched form takes the same vertex with two leading axes of length 1 and must give the
    // same index as the list form.
    EXPECT_EQ(h.grid->hash_index_batched(list.reshaped({1, 1, h.vertex.size()}), h.table_size)[0], h.expected);
  }
  // The dense index is x + y * resolution: 3 + 5 * 16 = 83. It is not wrapped into the table at
  // this stage, so (16, 15) gives 256 and (-1, 0) gives -1.
  EXPECT_EQ(g2.ravel_index(points({{3, 5}, {16, 15}, {-1, 0}}), 16).to_vector(),
            (std::vector<std::int64_t>{83, 256, -1}));
  // The point-list form reads only the grid's own columns.
  EXPECT_EQ(g2.ravel_index(points({{3, 5, 99}}), 16)[0], 83);
  EXPECT_EQ(g2.ravel_index_batched(points({{3, 5}}).reshaped({1, 1, 2}), 16)[0], 83);
  // A row with fewer columns than the grid has dimensions is refused, while extra columns, as in
  // the case above, are ignored.
  EXPECT_THROW(g2.ravel_index(points({{3}}), 16), ValueError);
  // On a 1-D grid the hash of a non-negative vertex is the vertex itself.
  const HashGridTorch g1(1, 1, 1, 4, 4, 2.0);
  EXPECT_EQ(g1.hash_index(points({{0}, {7}, {12}}), 16).to_vector(), (std::vector<std::int64_t>{0, 7, 12}));
}

TEST(HashGridTorch, LookupMatchesThePointwiseReference) {
  // Mixed dense and hashed levels, fractional scale, coordinates outside [0, 1].
  for (const auto& [dim, levels, F, log2, base, scale] : std::vector<std::tuple<int, int, int, int, double, double>>{
           {2, 6, 2, 10, 8, 1.7}, {3, 4, 4, 12, 3, 2.0}, {1, 3, 2, 4, 6, 1.5}}) {
    // The first grid mixes both kinds of level: its table has 1024 entries, 8 * 1.7^2 = 23.12
    // rounds up to 24 and 24 * 24 = 576 still fits, but the next resolution, 40, needs 1600 and is
    // hashed.
    HashGridTorch grid(dim, levels, F, log2, base, scale);
    const auto table = random_values(static_cast<std::size_t>(grid.n_params()), 3);
    // The return value is the number of floats taken from the vector. Loading must come before the
    // lookup, since the reference reads the vector itself and the grid reads its own parameters.
    EXPECT_EQ(grid.load_hash_from_flat(table), grid.n_params());
    EXPECT_EQ(grid.params(), table);
    // The range reaches below 0 and above 1 so that negative and too large vertices occur, which
    // exercises the index wrapping of dense levels as well as the hash.
    const auto x = random_coords(200, static_cast<std::size_t>(dim), -0.2f, 1.2f, 11);
    const auto out = grid.forward(x);
    const auto ref = vesk::test::reference_grid_forward(grid.geometry(), table, x);
    ASSERT_EQ(out.shape(), (Shape{200, static_cast<std::size_t>(levels * F)}));
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], ref[i], 1e-6) << "dim " << dim << " at " << i;
    // The per-level form gives that level's columns.
    for (int l = 0; l < levels; ++l) {
      // Output columns are grouped by level: feature f of level l sits at column l * F + f. The
      // comparison is exact, so the single-level path may not differ from the full one even in
      // rounding.
      const auto one = grid.interp(x, l);
      for (std::size_t i = 0; i < 200; ++i) {
        for (int f = 0; f < F; ++f) ASSERT_EQ(one(i, f), out(i, l * F + f)) << "level " << l;
      }
    }
    // Valid levels run from 0 to levels - 1, so the level count itself is already out of range.
    EXPECT_THROW(grid.interp(x, levels), IndexError);
  }
}

TEST(HashGridTorch, InterpolationWeights) {
  // Base 17: level 0 has scale 16 and 17 vertices per axis, dense.
  HashGridTorch grid(2, 2, 2, 19, 17, 2.0);
  std::vector<float> table(static_cast<std::size_t>(grid.n_params()));
  // Each table value equals its own position, so an interpolated result tells which entries were
  // read. With F = 2, entry e holds 2e and 2e + 1.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
  grid.load_hash_from_flat(table);
  const NDArray<float> x({2, 2}, std::vector<float>{0.0f, 0.0f, 0.03125f, 0.03125f});
  const auto f0 = grid.interp(x, 0);
  // x = 0: position 0.5 on each axis, corners (0,0), (1,0), (0,1), (1,1) at 1/4 each.
  EXPECT_FLOAT_EQ(f0(0, 0), (0.0f + 2.0f + 34.0f + 36.0f) / 4.0f);
  // The second feature reads the odd neighbours of the same four entries, so it is exactly 1 above
  // the first: 19 against 18.
  EXPECT_FLOAT_EQ(f0(0, 1), (1.0f + 3.0f + 35.0f + 37.0f) / 4.0f);
  // 0.03125 * 16 + 0.5 = 1 exactly: all weight on vertex (1, 1), entry 1 + 17 = 18.
  EXPECT_EQ(f0(1, 0), 36.0f);
  // Exact equality is possible here because the other three corners get weight 0 and 0.03125 is a
  // power of two, so no rounding enters.
  EXPECT_EQ(f0(1, 1), 37.0f);

  // Corner weights sum to one.
  std::fill(table.begin(), table.end(), 1.0f);
  // With every entry at 1 the result is just the sum of the corner weights, whichever entries are
  // hit. That makes the check valid for points far outside the unit square too.
  grid.load_hash_from_flat(table);
  for (float v : grid.forward(random_coords(100, 2, -1.0f, 2.0f, 5))) ASSERT_NEAR(v, 1.0f, 1e-6f);

  // An empty batch gives an empty result of the full width.
  EXPECT_EQ(grid.forward(NDArray<float>({0, 2})).shape(), (Shape{0, 4}));
  // A longer vector is accepted and only the grid's own share is taken, which lets a caller pass a
  // buffer that holds more data behind it. One float too few is an error.
  EXPECT_EQ(grid.load_hash_from_flat(std::vector<float>(table.size() + 3, 2.0f)), grid.n_params());
  EXPECT_THROW(grid.load_hash_from_flat(std::vector<float>(table.size() - 1)), RuntimeError);
}

// ---- network assembly -------------------------------------------------------------

TEST(VESKNetworkTorch, SubModulesAndParameterShapes) {
  using Shapes = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;
  auto decoder40 = small_settings();  // 10 levels x 4 features, no temporal part: input 40 -> padded 48
  decoder40.xy_n_levels = 10;
  decoder40.xy_features_per_level = 4;
  decoder40.disable_temporal = true;
  decoder40.n_output_dims = 6;
  decoder40.decoder_hidden = 64;
  auto deform = small_settings();
  deform.enable_deformation = true;
  auto disabled_latent = latent_settings();
  disabled_latent.disable_temporal = true;
  // The text "None" is an ordinary mode string here: the expected modules are the same as for
  // hash3d, with the phenology encoder present. Only disable_temporal removes the temporal part.
  auto none_mode = small_settings();
  none_mode.temporal_mode = "None";
  struct Case {
    std::string name;
    NetworkSettings settings;
    std::vector<std::string> modules;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> weights;  // decoder and deformation matrices
    std::int64_t decoder_in;
  };
  // decoder_in is the width before padding, while the first matrix shows the padded width. Small
  // settings give 8 spatial + 6 phenology = 14 features, stored as 16 columns; 40 features become
  // 48. The input width is thus rounded up to a multiple of 16, and a width of 16 stays as it is.
  const std::vector<Case> cases = {
      {"hash3d",
       small_settings(),
       {"enc_spatial", "enc_phenology", "decoder"},
       Shapes{{"decoder.0.weight", {32, 16}}, {"decoder.2.weight", {32, 32}}, {"decoder.4.weight", {3, 32}}},
       14},
      {"decoder 40",
       decoder40,
       {"enc_spatial", "decoder"},
       Shapes{{"decoder.0.weight", {64, 48}}, {"decoder.2.weight", {64, 64}}, {"decoder.4.weight", {6, 64}}},
       40},
      {"deformation",
       deform,
       {"enc_deform", "net_deform", "enc_spatial", "enc_phenology", "decoder"},
       Shapes{{"net_deform.0.weight", {64, 16}},
              {"net_deform.2.weight", {2, 64}},
              {"decoder.0.weight", {32, 16}},
              {"decoder.2.weight", {32, 32}},
              {"decoder.4.weight", {3, 32}}},
       14},
      {"latent",
       latent_settings(),
       {"enc_spatial", "enc_code", "enc_time", "decoder"},
       Shapes{{"decoder.0.weight", {32, 16}}, {"decoder.2.weight", {32, 32}}, {"decoder.4.weight", {3, 32}}},
       16},
      {"disabled latent",
       disabled_latent,
       {"enc_spatial", "decoder"},
       Shapes{{"decoder.0.weight", {32, 16}}, {"decoder.2.weight", {32, 32}}, {"decoder.4.weight", {3, 32}}},
       8},
      {"None text",
       none_mode,
       {"enc_spatial", "enc_phenology", "decoder"},
       Shapes{{"decoder.0.weight", {32, 16}}, {"decoder.2.weight", {32, 32}}, {"decoder.4.weight", {3, 32}}},
       14},
  };
  for (const auto& c : cases) {
    const VESKNetworkTorch net(c.settings);
    EXPECT_EQ(net.module_names(), c.modules) << c.name;
    EXPECT_EQ(net.decoder_in_dim(), c.decoder_in) << c.name;
    Shapes weights;
    std::vector<std::string> order;
    // The part of a name before the first dot is the module it belongs to. All parameters enter
    // the order check, but only names containing "weight" enter the shape comparison.
    for (const auto& [name, shape] : net.named_parameter_shapes()) {
      order.push_back(name.substr(0, name.find('.')));
      if (name.find("weight") != std::string::npos) weights.emplace_back(name, shape);
    }
    EXPECT_EQ(weights, c.weights) << c.name;
    // Parameters follow the registration order; there are no biases.
    for (std::size_t i = 1; i < order.size(); ++i) {
      // Compares the positions of two neighbouring parameters' modules in the expected list. The
      // position may stay equal, as for the three decoder matrices, but must not go down. Position
      // matters because other tests here address parameters by index.
      EXPECT_LE(std::find(c.modules.begin(), c.modules.end(), order[i - 1]) - c.modules.begin(),
                std::find(c.modules.begin(), c.modules.end(), order[i]) - c.modules.begin())
          << c.name;
    }
    for (const auto& item : net.named_parameter_shapes()) EXPECT_EQ(item.first.find("bias"), std::string::npos);
  }
}

TEST(VESKNetworkTorch, AttributesAndConfigParams) {
  const VESKNetworkTorch plain(small_settings());
  EXPECT_EQ(plain.block_size(), (std::array<std::int64_t, 2>{1, 1}));
  EXPECT_EQ(plain.n_output_dims(), 3);
  EXPECT_FALSE(plain.deformation_spatial_scale().has_value());
  EXPECT_FALSE(plain.deform_in_dim().has_value());
  EXPECT_EQ(plain.spatial_dims(), 2);
  EXPECT_EQ(plain.ref_t_for_deformation(), -1.0);

  // The setting n_output_dims counts bands per pixel, while the accessor of the same name counts
  // decoder outputs. Six bands on a 2 x 2 block give 6 * 4 = 24.
  auto s = latent_settings();
  s.n_output_dims = 6;
  s.block_size = {2, 2};
  s.enable_deformation = true;
  const VESKNetworkTorch net(s);
  EXPECT_EQ(net.block_pixels(), 4);
  EXPECT_EQ(net.n_bands(), 6);
  EXPECT_EQ(net.n_output_dims(), 24);
  // Comparing an optional with a plain value also requires it to be set, so this fails if
  // deformation had left it empty.
  EXPECT_EQ(net.deformation_spatial_scale(), 0.1);
  EXPECT_EQ(net.deform_in_dim(), 8);
  const Json& cp = net.config_params();
  EXPECT_EQ(cp.size(), 21u);  // never the code and time grid keys
  // The exported parameters keep the per-pixel count of 6 under n_output_dims and put the block
  // total of 24 under its own key, so the two must not be swapped by a reader of this object.
  EXPECT_EQ(cp["n_output_dims"], 6);
  EXPECT_EQ(cp["n_bands"], 6);
  EXPECT_EQ(cp["decoder_output_dim"], 24);
  EXPECT_EQ(cp["temporal_mode"], "latent");
  EXPECT_FALSE(cp.contains("code_hash_size"));
}

TEST(VESKNetworkTorch, ConstructionErrors) {
  try {
    // The failure line runs only if the constructor returns. An exception of another type is not
    // caught here and fails the test as well.
    VESKNetworkTorch net(latent_settings(4, 4));  // code 8 wide, time 16 wide
    ADD_FAILURE() << "constructed";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "latent mode: enc_code and enc_time must have equal output dims");
  }
  auto missing = small_settings();
  // An unset optional stands for a setting that was not given; the error must name that setting.
  missing.decoder_hidden.reset();
  try {
    VESKNetworkTorch net(missing);
    ADD_FAILURE() << "constructed";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "VESKNetworkTorch() missing required setting 'decoder_hidden'");
  }
}

// ---- forward pass ---------------------------------------------------------------------

TEST(VESKNetworkTorch, ForwardColumnsTimeAndDeformation) {
  // Initial weights come from LibTorch's global generator, so seeding it first makes the run
  // repeatable.
  torch::manual_seed(3);
  auto s = small_settings();
  s.enable_deformation = true;
  s.ref_t_for_deformation = 0.0;
  const VESKNetworkTorch net(s);
  NDArray<float> x3 = random_coords(64, 3, 0.0f, 1.0f, 21);
  // Rows 0, 4, 8 and so on get exactly the reference time of 0, where the deformation must vanish.
  // The remaining rows keep a random time.
  for (std::size_t i = 0; i < 64; i += 4) x3(i, 2) = 0.0f;  // reference-frame rows
  NDArray<float> x4({64, 4});
  for (std::size_t i = 0; i < 64; ++i) {
    // In the four-column form the time is the last column and column 2 is not used. It is filled
    // with 100 + i, so reading it by mistake as time would change the results.
    x4(i, 0) = x3(i, 0), x4(i, 1) = x3(i, 1), x4(i, 2) = 100.0f + static_cast<float>(i), x4(i, 3) = x3(i, 2);
  }
  const auto a = net.forward(x3), b = net.forward(x4);
  EXPECT_EQ(a.output.shape(), (Shape{64, 3}));
  EXPECT_EQ(a.output.to_vector(), b.output.to_vector());
  // Both optionals must be set before they are dereferenced below, hence the fatal check.
  ASSERT_TRUE(a.offsets && b.offsets);
  EXPECT_EQ(a.offsets->to_vector(), b.offsets->to_vector());
  for (std::size_t i = 0; i < 64; ++i) {
    if (i % 4 == 0) {
      // At the reference time the offsets are compared with exact zero, not a tolerance. In the
      // other rows a nonzero first component is enough to show that the deformation acts.
      EXPECT_EQ((*a.offsets)(i, 0), 0.0f);
      EXPECT_EQ((*a.offsets)(i, 1), 0.0f);
    } else {
      EXPECT_NE((*a.offsets)(i, 0), 0.0f) << i;
    }
  }
  // Without deformation there are no offsets; other element types convert first.
  const VESKNetworkTorch plain(small_settings());
  EXPECT_FALSE(plain.forward(x3).offsets.has_value());
  // from_blob only borrows the memory of x3. The clone gives the input its own storage, so the
  // later comparison with x3 can reveal a forward pass that writes to its input.
  const auto x_t = torch::from_blob(x3.data(), {64, 3}, torch::kFloat32).clone();
  // Each float32 value is exact in float64 and converts back unchanged, so the two outputs can be
  // compared bit for bit.
  const auto [out64, off64] = plain.torch_forward(x_t.to(torch::kFloat64));
  EXPECT_FALSE(off64.defined());
  EXPECT_TRUE(torch::equal(out64, plain.torch_forward(x_t).first));
  EXPECT_TRUE(torch::equal(x_t, torch::from_blob(x3.data(), {64, 3}, torch::kFloat32)));  // input untouched
  // Two columns leave no time column to read, so the call must raise an error even with valid
  // settings.
  EXPECT_THROW(plain.forward(NDArray<float>({4, 2})), IndexError);
}

TEST(VESKNetworkTorch, DisabledTemporalIgnoresTheMode) {
  auto hash3d = small_settings();
  hash3d.disable_temporal = true;
  auto latent = latent_settings();
  latent.disable_temporal = true;
  const VESKNetworkTorch a(hash3d);
  VESKNetworkTorch b(latent);
  // The two networks start from different random weights, so equal outputs need a shared vector
  // first. It fits because both are reduced to the spatial grid and the decoder, whatever temporal
  // mode was set.
  b.load_weights_from_flat_buffer(a.flat_weights());
  const auto x = random_coords(50, 3, 0.0f, 1.0f, 8);
  EXPECT_EQ(a.forward(x).output.to_vector(), b.forward(x).output.to_vector());
}

// ---- flat weight vector -------------------------------------------------------------------

TEST(VESKNetworkTorch, FlatVectorRoundTripIsBitExact) {
  // With 2 x 2 blocks the decoder has 3 * 4 = 12 outputs, so the round trip also covers an output
  // width other than the band count.
  auto block = small_settings();
  block.block_size = {2, 2};
  auto disabled = small_settings();
  disabled.disable_temporal = true;
  auto out16 = small_settings();  // 16 outputs: no padded rows; 16 inputs: no ones
  out16.n_output_dims = 16;
  out16.xy_n_levels = 5;
  out16.t_n_levels = 3;
  out16.n_hidden_layers = 1;
  auto deform = latent_settings();
  deform.enable_deformation = true;
  const std::vector<std::pair<std::string, NetworkSettings>> cases = {
      {"hash3d", small_settings()},  {"block 2x2", block},     {"disabled", disabled},
      {"latent", latent_settings()}, {"16 in, 16 out", out16}, {"latent + deformation", deform}};
  torch::manual_seed(5);
  for (const auto& [name, s] : cases) {
    const VESKNetworkTorch a(s);
    VESKNetworkTorch b(s);
    // The components must follow the layout in name, size and order, since the flat vector is
    // simply their concatenation. The loop rebuilds it by hand and compares it with the direct
    // export.
    const auto components = a.export_weight_components();
    const auto layout = a.structure().flat_layout();
    ASSERT_EQ(components.names.size(), layout.size()) << name;
    std::vector<float> flat;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      EXPECT_EQ(components.names[i], layout[i].name) << name;
      EXPECT_EQ(static_cast<std::int64_t>(components.components[i].size()), layout[i].size) << name;
      flat.insert(flat.end(), components.components[i].begin(), components.components[i].end());
    }
    EXPECT_EQ(flat, a.flat_weights()) << name;
    // The output block's padded rows are written as zeros.
    const auto& dec = a.structure().decoder;
    // The output block is the last block of the last component, so its start is found by counting
    // rows * columns back from the end. Real rows come first: with 3 outputs and 32 columns, the
    // zero check starts 96 floats into the block.
    const auto out_rows = dec.flat_block_shape(dec.n_hidden);
    const auto& decoder = components.components.back();
    const auto out_block = decoder.end() - out_rows[0] * out_rows[1];
    for (auto it = out_block + dec.out_dim * out_rows[1]; it != decoder.end(); ++it) ASSERT_EQ(*it, 0.0f) << name;

    // Parameters follow registration order, so with deformation enabled the first one is the
    // deformation table. The clone is needed because a plain tensor copy would share storage with
    // the network.
    const auto deform_before = b.torch_parameters().front().clone();
    flat.push_back(42.0f);  // a longer buffer is fine
    b.load_weights_from_flat_buffer(flat);
    // The extra value is removed again, so the length and bytes compared below are those of the
    // real vector.
    flat.pop_back();
    const auto reloaded = b.flat_weights();
    ASSERT_EQ(reloaded.size(), flat.size()) << name;
    // Compares bytes rather than values: a float comparison would treat 0.0 and -0.0 as equal and
    // would miss such a change.
    EXPECT_EQ(std::memcmp(reloaded.data(), flat.data(), flat.size() * sizeof(float)), 0) << name;
    const auto x = random_coords(40, 3, 0.0f, 1.0f, 2);
    // Outputs can be compared only without deformation. Otherwise a and b still have different
    // deformation weights, and these shift the points before the spatial lookup.
    if (!s.enable_deformation) {
      EXPECT_EQ(a.forward(x).output.to_vector(), b.forward(x).output.to_vector()) << name;
    } else {
      // The deformation branch is not in the vector and keeps its own values.
      EXPECT_TRUE(torch::equal(deform_before, b.torch_parameters().front())) << name;
    }
  }
}

TEST(VESKNetworkTorch, ShortBufferFailsAtTheDecoder) {
  torch::manual_seed(6);
  VESKNetworkTorch net(small_settings());
  const VESKNetworkTorch source(small_settings());
  auto flat = source.flat_weights();
  const auto n = flat.size();
  // One missing float is the smallest shortage. The message must report the full count n as
  // needed, although the earlier components still fit.
  flat.pop_back();
  try {
    net.load_weights_from_flat_buffer(flat);
    ADD_FAILURE() << "loaded";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("Buffer too small: need {}, got {}", n, n - 1));
  }
  // The grid tables before the decoder already hold their new values.
  const auto now = net.export_weight_components();
  // Loading runs component by component, in layout order: 0 and 1 are the spatial and phenology
  // tables, 2 is the decoder. After the error the network is a mix of the source's tables and a
  // decoder that differs from the source's.
  const auto was = source.export_weight_components();
  EXPECT_EQ(now.components[0], was.components[0]);
  EXPECT_EQ(now.components[1], was.components[1]);
  EXPECT_NE(now.components[2], was.components[2]);
}

// ---- gradients ----------------------------------------------------------------------------------

TEST(VESKNetworkTorch, GradientsReachTablesAndWeights) {
  torch::manual_seed(7);
  for (auto s : {small_settings(), latent_settings()}) {
    // Deformation is switched on so that the offsets exist and its table and matrices also have to
    // receive gradients.
    s.enable_deformation = true;
    const VESKNetworkTorch net(s);
    const auto x = torch::rand({256, 3});
    const auto [output, offsets] = net.torch_forward(x);
    (output.square().sum() + offsets.square().sum()).backward();
    // The gradient is checked per parameter tensor as a sum of magnitudes. Single table entries
    // that none of the 256 points touch may keep a zero gradient.
    for (const auto& p : net.torch_parameters()) {
      ASSERT_TRUE(p.grad().defined());
      EXPECT_GT(p.grad().abs().sum().item<double>(), 0.0) << s.temporal_mode << " " << p.sizes();
    }
  }
}

// ---- cross-check against the CPU reference -----------------------------------------------------------

TEST(VESKNetworkTorch, MatchesTheReferenceNetworkOnTheSameFlatVector) {
  auto disabled = small_settings();
  disabled.disable_temporal = true;
  auto block = small_settings();
  block.block_size = {2, 2};
  block.n_output_dims = 2;
  auto scaled = small_settings();
  scaled.spatial_scale = 0.3;
  scaled.xy_n_levels = 6;  // 12 spatial + 6 phenology features: 18 -> padded 32
  auto deform = latent_settings();
  // With deformation, the two networks also have to agree on the reference time, here 0.5, and not
  // only on the weights.
  deform.enable_deformation = true;
  deform.ref_t_for_deformation = 0.5;
  const std::vector<std::pair<std::string, NetworkSettings>> cases = {
      {"hash3d", small_settings()},  {"disable_temporal", disabled}, {"block 2x2", block},
      {"latent", latent_settings()}, {"spatial_scale", scaled},      {"deformation", deform}};
  torch::manual_seed(8);
  for (const auto& [name, s] : cases) {
    VESKNetworkTorch portable(s);
    // Declared before the reference network, which is constructed from it, so it is also destroyed
    // after that network.
    CpuBindings lib;
    VESKNetwork reference(s, lib);
    // Trained-looking weights: tables well away from zero.
    const auto flat = random_values(static_cast<std::size_t>(portable.structure().flat_size()), 13);
    ::testing::internal::CaptureStdout();
    reference.load_weights_from_flat_buffer(flat);
    // The reference's parameters are longer than the stored vector when deformation is on: the
    // deformation weights follow it. The portable load takes the leading part and ignores the
    // rest.
    portable.load_weights_from_flat_buffer(reference.params());
    if (s.enable_deformation) {
      // The deformation branch is not in the stored vector: copy it by hand.
      const auto ref_params = reference.params();
      auto params = portable.torch_parameters();
      // LibTorch refuses in-place writes to leaf tensors that require gradients, so recording is
      // switched off for the copies.
      torch::NoGradGuard no_grad;
      const auto deform_grid = HashGridGeometry::make(*portable.structure().enc_deform).n_params();
      auto src =
          torch::from_blob(const_cast<float*>(ref_params.data()) + flat.size(), {deform_grid + 2048}, torch::kFloat32);
      // The first three parameters are the deformation table and its two matrices, in registration
      // order. Behind the table lie 64 * 16 = 1024 floats for the first matrix and then 1024 more,
      // of which only the first 2 rows of 64, 128 floats, belong to the second matrix here.
      params[0].copy_(src.slice(0, 0, deform_grid));
      params[1].copy_(src.slice(0, deform_grid, deform_grid + 1024).view({64, 16}));
      params[2].copy_(src.slice(0, deform_grid + 1024, deform_grid + 1024 + 128).view({2, 64}));
    }
    // The built-in check must pass on its own, and the comparison after it repeats the test on
    // other points without relying on that check's verdict.
    EXPECT_TRUE(portable.verify_against_tcnn(reference, 300, 1e-5)) << name;
    const auto x = random_coords(300, 3, 0.0f, 1.0f, 17);
    const auto a = portable.forward(x), b = reference.forward(x);
    EXPECT_LT(mean_abs_diff(a.output, b.output), 1e-5) << name;
    if (s.enable_deformation) {
      EXPECT_LT(mean_abs_diff(*a.offsets, *b.offsets), 1e-7) << name;
    }
    // Before loading, the two differ.
    VESKNetworkTorch fresh(s);
    EXPECT_FALSE(fresh.verify_against_tcnn(reference, 50, 1e-5)) << name;
    // Captured output has to be collected in each pass, since only one capture can be active when
    // the next pass starts another.
    const auto printed = ::testing::internal::GetCapturedStdout();
    // The text spans two reports: the first one ends in PASS and is directly followed by the start
    // of the second, the one for the fresh network.
    EXPECT_THAT(printed, ::testing::HasSubstr("(PASS)\n[Verify] MAE=")) << printed;
  }
}
