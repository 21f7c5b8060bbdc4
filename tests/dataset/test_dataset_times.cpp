// Normalised times of a container whose time record leaves dates empty (legal):
// a window by normalised time is the window of that frame, through the dataset
// and through the adapter alike.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dataset_refs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"

namespace vesk {
namespace {

using dataset_test::close_to;
using dataset_test::Grid;
using dataset_test::GridSpec;

// Two time segments of three frames each: a chunk's network time differs from
// the dataset's normalised time everywhere but at the ends.
const GridSpec kSpec{.T = 6, .nt = 2, .ny = 1, .nx = 1};

TEST(DatasetTimes, WindowByNormalisedTimeIsTheWindowOfItsFrame) {
  struct Case {
    const char* name;
    std::optional<std::string> start, end;
  };
  const Grid& base = dataset_test::grid(kSpec);
  const std::string first = base.meta.time->values->front(), last = base.meta.time->values->back();
  const Case cases[] = {
      {"stored", first, last},
      {"both_empty", "", ""},
      {"start_empty", "", last},
      {"end_empty", first, ""},
      {"both_absent", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid g = base;
    g.meta.time->global_start = c.start;
    g.meta.time->global_end = c.end;
    const auto path = dataset_test::write_grid(dataset_test::temp_dir(std::string("times_") + c.name) / "g.vesk", g);
    auto ds = std::make_shared<VESKDataset>(path);
    ASSERT_EQ(ds->t_norms().size(), 6u);
    EXPECT_DOUBLE_EQ(ds->t_norms().front(), 0.0);
    EXPECT_DOUBLE_EQ(ds->t_norms().back(), 1.0);
    MultiChunkReaderShim shim(ds);
    for (std::int64_t t = 0; t < 6; ++t) {
      const double tn = ds->t_norms()[static_cast<std::size_t>(t)];
      const NDArray<float> by_index = ds->extract({.window = PixelWindow{0, 0, 14, 12}, .t_idx = t});
      const NDArray<float> by_time = ds->extract({.window = PixelWindow{0, 0, 14, 12}, .t_norm = tn});
      ASSERT_EQ(by_time.shape(), by_index.shape());
      for (std::size_t k = 0; k < by_index.size(); ++k)
        ASSERT_TRUE(close_to(by_time[k], by_index[k], 1e-5f)) << "frame " << t << " value " << k;
    }
    // The adapter's chunk time lookup maps a normalised time as the frame's
    // index maps to the chunk's own time.
    for (std::size_t i = 0; i < ds->manifest().chunks.size(); ++i) {
      const ChunkPlacement& p = ds->placement(i);
      auto reader = ds->chunk_reader(i);
      for (std::int64_t t = p.time[0]; t < p.time[1]; ++t) {
        const double tn = ds->t_norms()[static_cast<std::size_t>(t)];
        EXPECT_NEAR(shim.chunk_t_val(*reader, std::nullopt, tn, p.ext_time),
                    shim.chunk_t_val(*reader, t, std::nullopt, p.ext_time), 1e-9)
            << "chunk " << i << " frame " << t;
      }
    }
  }
}

// A chunk reader places every frame of its chunk by the frame's date: one
// that is no date leaves the chunk's frames unplaced and every read of them
// failing, so the container is refused when it is opened, naming the entry.
TEST(DatasetTimes, AnEmptyTimestampIsRefusedAtOpen) {
  Grid g = dataset_test::grid(kSpec);
  (*g.meta.time->values)[2] = "";
  g.meta.time->global_start = "";
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("times_empty_stamp") / "g.vesk", g);
  try {
    VESKDataset ds(path);
    ADD_FAILURE() << "opened";
  } catch (const ValueError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        path.string() + ": meta.json: \"time\" \"values\" entry 2, \"\", is no date: Invalid isoformat string: ''");
  }
}

TEST(DatasetTimes, ChunkNetworkTime) {
  Meta meta;
  TimeInfo ti;
  ti.values = std::vector<std::string>{"2024-01-01", "2024-01-11"};
  meta.time = ti;
  const Json chunk = {{"global_start_date", "2024-01-06T00:00:00Z"}, {"global_end_date", "2024-01-11 00:00:00"}};
  struct Case {
    const char* name;
    std::optional<std::string> start, end;
    Json chunk;
    double t_norm, want;
  };
  const Case cases[] = {
      // The dataset spans 2024-01-01 .. 2024-01-11 from its timestamps when
      // its own dates are empty; t_norm 0.75 is 2024-01-08 12:00.
      {"empty_dates", "", "", chunk, 0.75, 0.5},
      {"stored_dates", "2024-01-01", "2024-01-11", chunk, 0.75, 0.5},
      {"end_from_stamps", "2024-01-01", "", chunk, 0.5, 0.0},
      // A chunk without dates of its own shares the dataset's range.
      {"chunk_null", "", "", Json{{"global_start_date", nullptr}, {"global_end_date", ""}}, 0.3, 0.3},
      {"chunk_absent", "", "", Json::object(), 0.3, 0.3},
  };
  for (const Case& c : cases) {
    meta.time->global_start = c.start;
    meta.time->global_end = c.end;
    EXPECT_NEAR(chunk_network_time(meta, c.chunk, c.t_norm), c.want, 1e-12) << c.name;
  }
  // Without any date the chunk takes the dataset's normalised time itself.
  Meta untimed;
  EXPECT_DOUBLE_EQ(chunk_network_time(untimed, chunk, 0.42), 0.42);
  EXPECT_THROW(chunk_network_time(meta, Json{{"global_start_date", "soon"}}, 0.5), ValueError);
}

}  // namespace
}  // namespace vesk
