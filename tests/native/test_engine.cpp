// The fast paths against the literal reference: forward results, window
// decoding, gradients (against central differences of the reference loss)
// and agreement between instruction sets and thread counts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "reference_net.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/kernels.hpp"
#include "vesk/native/trainer.hpp"

using namespace vesk;
using namespace vesk::native;
using vesk_test::SmallNet;

namespace {

// Restores the detected instruction set when a test leaves.
struct IsaGuard {
  // The destructor also runs when a failed ASSERT returns early from the test body, so a forced
  // set does not leak into the next test.
  ~IsaGuard() { force_isa(detect_isa()); }
};

// Scalar is first and is there on every CPU. The gradient test relies on that order: entry 0 of
// its results is the scalar one and picks the weights to check.
std::vector<Isa> isas() {
  std::vector<Isa> out = {Isa::scalar};
  if (detect_isa() >= Isa::avx2) out.push_back(Isa::avx2);
  if (detect_isa() >= Isa::avx512) out.push_back(Isa::avx512);
  return out;
}

// Points are stored as x, y, t triples and depend only on the seed, so each run of a test sees the
// same input.
std::vector<float> random_coords(std::size_t n, unsigned seed, bool with_outliers) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> c(3 * n);
  for (auto& v : c) v = u(rng);
  // Point 7 is written below, hence the minimum of 8 points.
  if (with_outliers && n >= 8) {
    const float special[] = {0.0f, 1.0f, -0.3f, 1.7f, 0.5f, -2.25f};
    // Point i gets its special value on axis i % 3: point 2 has t = -0.3, point 3 has x = 1.7,
    // point 5 has t = -2.25. The other two axes keep their random values.
    for (std::size_t i = 0; i < 6; ++i) c[3 * i + (i % 3)] = special[i];
    // Point 7 becomes (0, 1, 1), with all three axes on a boundary at once.
    c[3 * 7 + 0] = 0.0f;
    c[3 * 7 + 1] = 1.0f;
    c[3 * 7 + 2] = 1.0f;
  }
  return c;
}

// In calls written as_array(...).view() the array is a temporary that lives to the end of the full
// expression, so the view is good for that call only. Arrays used by several calls need a name.
NDArray<float> as_array(const std::vector<float>& v, Shape shape) { return NDArray<float>(std::move(shape), v); }

// Widening float to double is exact, so the reference starts from the very weights the fast path
// loads.
std::vector<double> to_double(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

struct NamedNet {
  const char* name;
  SmallNet net;
};

// The gradient test skips "fine grids" by its name; renaming that entry would bring its large
// tables into the finite differences.
std::vector<NamedNet> nets() {
  SmallNet hash3d;
  hash3d.spatial_scale = 0.5;
  SmallNet no_t;
  no_t.disable_temporal = true;
  no_t.xy_features = 4;
  no_t.xy_levels = 5;
  SmallNet block;
  // 2 bands in 2 x 2 blocks make 8 outputs per point.
  block.n_bands = 2;
  block.block_h = 2;
  block.block_w = 2;
  block.t_features = 8;
  block.t_levels = 2;
  block.xy_features = 1;
  block.hidden = 20;  // not a multiple of the vector width
  block.layers = 3;
  // Fine grids with fractional scales: dense levels whose table is exactly the
  // vertex count, and large hashed levels.
  SmallNet fine;
  // 512 squared is 262144 = 2^18, so the first xy level just fits its limit and stays dense; the
  // next, about 732 vertices wide, is hashed.
  fine.xy_levels = 3;
  fine.xy_hash = 18;
  fine.xy_base = 512;
  fine.xy_scale = 1.43;
  fine.t_levels = 3;
  fine.t_hash = 14;
  fine.t_base = 16;
  fine.t_scale = 1.43;
  // Scales below 1: each level coarser than the one before, down to about
  // three vertices per unit.
  SmallNet shrinking;
  // The coarsest levels come to 8 * 0.727^3, about 3.07, and 5 * 0.8^2 = 3.2. Both stay above 1,
  // below which a layout is refused.
  shrinking.xy_base = 8;
  shrinking.xy_scale = 0.727;
  shrinking.t_base = 5;
  shrinking.t_scale = 0.8;
  shrinking.t_levels = 3;
  return {{"hash3d", hash3d},
          {"disable_temporal", no_t},
          {"block 2x2", block},
          {"fine grids", fine},
          {"shrinking levels", shrinking}};
}

}  // namespace

TEST(NativeEngine, ForwardMatchesReference) {
  IsaGuard guard;
  for (const auto& [name, net] : nets()) {
    const auto L = NetworkLayout::from_json(net.json());
    const auto w = vesk_test::random_weights(L, 7);
    const auto wd = to_double(w);
    const std::size_t n = 300;  // not a multiple of any tile or vector width
    auto coords = random_coords(n, 11, true);
    // A NaN coordinate must turn the whole output row into NaN and leave the other rows alone.
    // Point 9 is none of the special points set by random_coords.
    coords[3 * 9] = std::numeric_limits<float>::quiet_NaN();
    for (Isa isa : isas()) {
      // The instruction set is switched inside this trace message, before the decoder is built;
      // without the line every pass would run on the same set.
      SCOPED_TRACE(std::string(name) + " " + std::string(isa_name(force_isa(isa))));
      NativeDecoder dec(net.json());
      dec.set_thread_count(3);
      dec.load_weights(as_array(w, {w.size()}).view());
      const auto out = dec.forward(as_array(coords, {n, 3}).view());
      ASSERT_EQ(out.shape(), (Shape{n, static_cast<std::size_t>(L.output_dim())}));
      for (std::size_t i = 0; i < n; ++i) {
        if (i == 9) {
          for (int o = 0; o < L.output_dim(); ++o) EXPECT_TRUE(std::isnan(out(i, o)));
          continue;
        }
        const auto ref = vesk_test::reference_outputs(L, wd, coords.data() + 3 * i);
        for (int o = 0; o < L.output_dim(); ++o) {
          // The bound is absolute near zero and relative for large values: an output of 3 may be
          // off by 8e-5.
          ASSERT_NEAR(out(i, o), ref[static_cast<std::size_t>(o)],
                      2e-5 * (1.0 + std::fabs(ref[static_cast<std::size_t>(o)])))
              << "point " << i << " output " << o;
        }
      }
    }
  }
}

// Decodes a window and the same pixels as explicit points through one decoder, then compares the
// two results bit for bit.
TEST(NativeEngine, WindowDecodesThePixelCentres) {
  const SmallNet net;
  const auto L = NetworkLayout::from_json(net.json());
  const auto w = vesk_test::random_weights(L, 3);
  NativeDecoder dec(net.json());
  dec.load_weights(as_array(w, {w.size()}).view());
  const std::int64_t off_c = 5, off_r = 2, width = 7, height = 41;
  const double div_w = 37.0, div_h = 53.0, t = 0.625;
  const auto win = dec.forward_window(off_c, off_r, div_w, div_h, width, width * height, t);
  std::vector<float> coords;
  for (std::int64_t r = 0; r < height; ++r) {
    for (std::int64_t c = 0; c < width; ++c) {
      // Numerator and divisor are rounded to float before the division, and columns run fastest.
      // The exact comparison below holds only for this rounding and this order; the first x is 5.5
      // / 37.
      coords.push_back(static_cast<float>(off_c + c + 0.5) / static_cast<float>(div_w));
      coords.push_back(static_cast<float>(off_r + r + 0.5) / static_cast<float>(div_h));
      coords.push_back(static_cast<float>(t));
    }
  }
  const auto pts = dec.forward(as_array(coords, {coords.size() / 3, 3}).view());
  ASSERT_EQ(win.shape(), pts.shape());
  for (std::size_t i = 0; i < win.size(); ++i) EXPECT_EQ(win[i], pts[i]) << i;
  // A count of zero gives an empty result, while a zero width or a zero divisor is refused. A
  // decoder without weights refuses to run at all.
  EXPECT_EQ(dec.forward_window(0, 0, 4, 4, 4, 0, 0.0).size(), 0u);
  EXPECT_THROW((void)dec.forward_window(0, 0, 4, 4, 0, 4, 0.0), ValueError);
  EXPECT_THROW((void)dec.forward_window(0, 0, 0, 4, 4, 4, 0.0), ValueError);
  NativeDecoder empty(net.json());
  EXPECT_THROW((void)empty.forward(as_array(coords, {coords.size() / 3, 3}).view()), RuntimeError);
}

// Each instruction set computes the full gradient once. The slow differences of the reference loss
// are then taken once per checked weight and compared with all of them.
TEST(NativeEngine, GradientMatchesCentralDifferences) {
  IsaGuard guard;
  for (const auto& [name, net] : nets()) {
    if (std::string(name) == "fine grids") continue;  // large tables: the forward test covers their lookup
    const auto L = NetworkLayout::from_json(net.json());
    const auto w = vesk_test::random_weights(L, 5);
    const std::size_t n = 37;
    const auto coords = random_coords(n, 17, false);
    std::vector<float> targets(n * static_cast<std::size_t>(L.output_dim()));
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 0.5f);
    for (auto& t : targets) t = nd(rng);
    targets[4] = std::numeric_limits<float>::quiet_NaN();  // drops out of loss and gradient
    targets[9] = std::numeric_limits<float>::infinity();
    std::vector<double> lw(static_cast<std::size_t>(L.output_dim()), 1.0);
    // Unequal weights make a loss weight that is ignored or applied to the wrong output show. 2.5
    // and 1 are exact in float, so both sides use the same numbers.
    lw[0] = 2.5;
    std::vector<float> lwf(lw.begin(), lw.end());

    std::vector<double> wd = to_double(w);
    const double ref_loss = vesk_test::reference_loss(L, wd, coords, targets, lw);
    std::vector<std::pair<Isa, NDArray<float>>> grads;
    for (Isa isa : isas()) {
      SCOPED_TRACE(std::string(name) + " " + std::string(isa_name(force_isa(isa))));
      NativeTrainer tr(net.json());
      tr.load_weights(as_array(w, {w.size()}).view());
      tr.set_loss_weights(as_array(lwf, {lwf.size()}).view());
      auto [loss, grad] = tr.loss_and_gradients(
          as_array(coords, {n, 3}).view(), as_array(targets, {n, static_cast<std::size_t>(L.output_dim())}).view());
      EXPECT_NEAR(loss, ref_loss, 1e-5 * (1.0 + ref_loss));
      ASSERT_EQ(grad.size(), w.size());
      // A NaN or infinite target that got into the backward pass would show here as a non-finite
      // gradient.
      for (std::size_t i = 0; i < grad.size(); ++i) ASSERT_TRUE(std::isfinite(grad[i])) << i;
      grads.emplace_back(isa, std::move(grad));
    }
    const NDArray<float>& g0 = grads[0].second;
    double gmax = 0.0;
    for (std::size_t i = 0; i < g0.size(); ++i) gmax = std::max(gmax, static_cast<double>(std::fabs(g0[i])));
    // Every table value with a gradient, a sample of those that should have
    // none, and a sample of the decoder weights.
    for (std::size_t i = 0; i < g0.size(); ++i) {
      const bool table = static_cast<std::int64_t>(i) < L.decoder_offset;
      // Untouched table entries are sampled at every 97th index, so a gradient wrongly left at
      // zero can show up too; decoder weights are taken at every 5th.
      if (!(table ? (g0[i] != 0.0f || i % 97 == 0) : i % 5 == 0)) continue;
      // A step this small needs the reference's double arithmetic: in float the rounding of the
      // loss would swamp the difference.
      const double h = 1e-6;  // small enough not to cross a ReLU kink
      const double keep = wd[i];
      wd[i] = keep + h;
      const double up = vesk_test::reference_loss(L, wd, coords, targets, lw);
      wd[i] = keep - h;
      const double down = vesk_test::reference_loss(L, wd, coords, targets, lw);
      // The saved value is put back, since adding and subtracting h need not round to the same
      // number.
      wd[i] = keep;
      const double fd = (up - down) / (2 * h);
      for (const auto& [isa, grad] : grads) {
        // The share of the largest gradient covers entries near zero, where a purely relative
        // bound would fail on float rounding.
        ASSERT_NEAR(grad[i], fd, 2e-4 * gmax + 2e-3 * std::fabs(fd)) << name << " " << isa_name(isa) << " weight " << i;
      }
    }
  }
}

TEST(NativeEngine, InstructionSetsAndThreadCountsAgree) {
  IsaGuard guard;
  SmallNet net;
  net.xy_hash = 12;
  net.hidden = 64;
  const auto L = NetworkLayout::from_json(net.json());
  const auto w = vesk_test::random_weights(L, 9);
  const std::size_t n = 70000;  // five super-chunks: the coordinate and gradient slots are reused
  const auto coords = random_coords(n, 23, true);
  // Three outputs per point: 3 bands in 1 x 1 blocks, the SmallNet defaults.
  std::vector<float> targets(n * 3, 0.25f);
  const auto cv = as_array(coords, {n, 3});
  const auto tv = as_array(targets, {n, 3});
  // A second batch on a corner of the field leaves most fine entries
  // untouched: the optimiser's sparse and dense table passes both run.
  std::vector<float> corner(coords.begin(), coords.begin() + 3 * 2000);
  // The outliers shrink as well, 1.7 to 0.34 and -2.25 to -0.45, so some points still lie below
  // zero.
  for (auto& c : corner) c *= 0.2f;
  const auto kv = as_array(corner, {2000, 3});
  const auto kt = as_array(std::vector<float>(targets.begin(), targets.begin() + 3 * 2000), {2000, 3});
  std::vector<NDArray<float>> grads, stepped;
  std::vector<double> losses;
  std::vector<std::pair<Isa, int>> runs;
  // Run 0, scalar on two threads, is the baseline for all later runs. The best set then runs again
  // on 3 and 8 threads, which separates thread effects from those of the instruction set.
  for (Isa isa : isas()) runs.emplace_back(isa, isa == Isa::scalar ? 2 : 1);
  runs.emplace_back(detect_isa(), 3);
  runs.emplace_back(detect_isa(), 8);
  for (const auto& [isa, threads] : runs) {
    force_isa(isa);
    {
      // A new trainer for each run starts the optimiser afresh, so the stepped weights can be
      // compared.
      NativeTrainer tr(net.json());
      tr.set_thread_count(threads);
      tr.load_weights(as_array(w, {w.size()}).view());
      auto [loss, grad] = tr.loss_and_gradients(cv.view(), tv.view());
      // Loss and gradient are taken before the first train_step, while the weights are still the
      // loaded ones.
      EXPECT_NEAR(tr.mse_loss(cv.view(), tv.view()), loss, 1e-9 * loss);
      losses.push_back(loss);
      grads.push_back(std::move(grad));
      tr.train_step(cv.view(), tv.view(), 1e-3);
      tr.train_step(kv.view(), kt.view(), 1e-3);
      stepped.push_back(tr.weights());
    }
  }
  double gmax = 0.0;
  for (std::size_t i = 0; i < grads[0].size(); ++i) gmax = std::max(gmax, static_cast<double>(std::fabs(grads[0][i])));
  for (std::size_t k = 1; k < grads.size(); ++k) {
    EXPECT_NEAR(losses[k], losses[0], 1e-6 * losses[0]);
    for (std::size_t i = 0; i < grads[0].size(); ++i) {
      ASSERT_NEAR(grads[k][i], grads[0][i], 1e-5 * gmax) << k << " " << i;
    }
    // Adam's first steps move by about the learning rate: values agree to a
    // small fraction of it (a near-zero gradient may flip its sign).
    std::size_t off = 0;
    // Counts the weights that differ by more than a tenth of the 1e-3 learning rate; fewer than
    // one in a thousand may.
    for (std::size_t i = 0; i < w.size(); ++i) off += std::fabs(stepped[k][i] - stepped[0][i]) > 1e-4f;
    EXPECT_LT(off, w.size() / 1000) << k;
  }
}
