// The replay steps every residual and quality pass shares, whichever back end
// evaluates the model: the walk over grid positions in batches, the block
// layout rule (padding and pixels without data take no part), the two ways a
// source row goes back to physical units, and what reaches the tally.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/encoder/replay/replay.hpp"

namespace vesk::detail {
namespace {

std::vector<std::int64_t> flat(const NDArray<std::int64_t>& a) { return std::vector<std::int64_t>(a.begin(), a.end()); }
std::vector<bool> flat(const NDArray<bool>& a) { return std::vector<bool>(a.begin(), a.end()); }

TEST(ReplaySteps, BatchesWalkConsecutivePositionsAndKeepTheValidOnes) {
  // Positions 3 .. 10 of a grid of 4 cells per frame, runs of 3; the run
  // 6 .. 8 holds no valid position and is still visited, empty.
  NDArray<bool> mask(Shape{12}, true);
  for (std::size_t g : {4u, 6u, 7u, 8u}) mask[g] = false;
  std::vector<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> runs;
  ReplayBatch batch;
  for_each_batch(3, 11, 3, 4, &mask, batch, [&](const ReplayBatch& b) { runs.emplace_back(b.frames, b.cells); });
  using Run = std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>;
  EXPECT_EQ(runs, (std::vector<Run>{{{0, 1}, {3, 1}}, {{}, {}}, {{2, 2}, {1, 2}}}));

  runs.clear();
  for_each_batch(4, 8, 5, 4, nullptr, batch, [&](const ReplayBatch& b) { runs.emplace_back(b.frames, b.cells); });
  EXPECT_EQ(runs, (std::vector<Run>{{{1, 1, 1, 1}, {0, 1, 2, 3}}}));
}

TEST(ReplaySteps, BlockSlotsOutsideTheCubeOrWithoutDataTakeNoPart) {
  // A 3 x 2 image in blocks of 2 x 1: a 2 x 2 grid whose bottom row of blocks
  // holds one real pixel row and one row of padding.
  NDArray<bool> mask(Shape{12}, true);  // two frames of 3 x 2 pixels
  mask[3] = false;                      // frame 0, pixel (1, 1)
  struct Case {
    const char* what;
    const NDArray<bool>* mask;
    std::int64_t frame, cell;
    std::vector<bool> valid;
    std::vector<std::int64_t> pixels;
  };
  const std::vector<Case> cases = {
      {"top block", nullptr, 0, 1, {true, true}, {1, 3}},
      {"top block, a pixel without data", &mask, 0, 1, {true, false}, {1, 3}},
      {"same pixel, next frame has data", &mask, 1, 1, {true, true}, {7, 9}},
      {"bottom block: one pixel and padding", nullptr, 1, 3, {true, false}, {11, 13}},
      {"bottom block, with a mask", &mask, 1, 2, {true, false}, {10, 12}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const BlockGrid grid{
        .grid_width = 2, .height = 3, .width = 2, .block_height = 2, .block_width = 1, .pixel_mask = k.mask};
    const std::int64_t frames[] = {k.frame}, cells[] = {k.cell};
    const BlockSlotInfo info = grid.slot_info(frames, cells);
    EXPECT_EQ(flat(info.valid_slots), k.valid);
    const std::vector<std::int64_t> pixels = flat(info.pixel_indices);
    for (std::size_t s = 0; s < k.valid.size(); ++s) {
      if (k.valid[s]) {
        EXPECT_EQ(pixels[s], k.pixels[s]) << s;
      }
    }
  }
}

// One band over [0, 0.001]: the model answers 0 everywhere, so each error is
// the source value in physical units, and a threshold of 0 sends every
// counted value into the track.
struct OneBandReplay {
  OutputDenorm denorm = output_denorm(Json{{"data_range", Json::array({Json::array({0.0, 0.001})})}},
                                      Json{{"block_size", Json::array({2, 1})}}, 1, false);
  NDArray<float> spatial{Shape{4, 2}, 0.0f};
  NDArray<float> times{Shape{1}, 0.0f};
  NDArray<bool> mask{Shape{6}, true};
  // The source value 0.0005 at every pixel, normalised as training does (by
  // the float32 span).
  float normalised = 0.0005f / 0.001f;
  std::vector<std::size_t> forward_rows;

  ReplaySteps steps(bool exact_source, std::size_t outputs_per_row) {
    ReplaySteps s;
    s.forward = [this, outputs_per_row](const NDArray<float>& coords) {
      forward_rows.push_back(coords.dim(0));
      return NDArray<float>(Shape{coords.dim(0), outputs_per_row}, 0.0f);
    };
    s.source_rows = [this](const ReplayBatch& b, float* rows) {
      for (std::size_t k = 0; k < b.size() * 2; ++k) rows[k] = normalised;
    };
    s.slots = [this](const ReplayBatch& b) {
      const BlockGrid grid{
          .grid_width = 2, .height = 3, .width = 2, .block_height = 2, .block_width = 1, .pixel_mask = &mask};
      return grid.slot_info(b.frames, b.cells);
    };
    s.exact_source = exact_source;
    return s;
  }
};

TEST(ReplaySteps, ABatchTalliesTheErrorsOfTheSlotsThatTakePart) {
  for (const bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "exact inverse of the training normalisation" : "the model outputs' own steps");
    OneBandReplay r;
    r.mask[3] = false;
    ResidualTally tally(std::vector<float>{0.0f});
    std::vector<float> errors;
    ReplayBatch batch;
    batch.push(0, 1);  // pixels 1 and 3 (no data)
    batch.push(0, 3);  // pixel 5 and padding
    replay_batch(r.steps(exact, 2), r.spatial, r.times, r.denorm, batch, tally, errors);
    EXPECT_EQ(r.forward_rows, std::vector<std::size_t>{2});
    const ResidualResult track = tally.take_track();
    EXPECT_EQ(track.positions.to_vector(), (std::vector<std::int64_t>{1, 5}));
    // The exact inverse and the float32 steps of the outputs both give the
    // source value back, a span of 0.001 as well as any other.
    for (const float v : track.values.to_vector()) EXPECT_NEAR(v, 0.0005f, 1e-10f);
  }
}

TEST(ReplaySteps, AModelGivingTheWrongWidthIsRefused) {
  OneBandReplay r;
  ResidualTally tally(std::vector<float>{0.0f});
  std::vector<float> errors;
  ReplayBatch batch;
  batch.push(0, 0);
  EXPECT_THROW(replay_batch(r.steps(true, 3), r.spatial, r.times, r.denorm, batch, tally, errors), ValueError);
  // A position outside the coordinate tables is refused, not read.
  batch.push(1, 0);
  EXPECT_THROW(replay_batch(r.steps(true, 2), r.spatial, r.times, r.denorm, batch, tally, errors), IndexError);
  EXPECT_EQ(tally.track_size(), 0u);
}

}  // namespace
}  // namespace vesk::detail
