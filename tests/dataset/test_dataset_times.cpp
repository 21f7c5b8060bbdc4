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
#include "vesk/server/cube_server.hpp"
#include "vesk/utils/dates.hpp"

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
    // A bound the file does not record is the default range's, over which
    // the writers that recorded none trained (the fixture's time axis shows
    // no other writer).
    const DateTime g0 = c.start && !c.start->empty() ? DateTime::fromisoformat(*c.start) : default_start();
    const DateTime g1 = c.end && !c.end->empty() ? DateTime::fromisoformat(*c.end) : default_end();
    for (std::size_t t = 0; t < 6; ++t) {
      const DateTime at = DateTime::fromisoformat((*base.meta.time->values)[t]);
      EXPECT_NEAR(ds->t_norms()[t], seconds_between(g0, at) / seconds_between(g0, g1), 1e-12) << "frame " << t;
    }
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

// A time-tiled container read by time: every frame's listed normalised time
// reads that frame back through the dataset's window, the adapter's window
// and render (the chunks of the frame's time segment, with their masks and
// residuals) and the cube service, also when the recorded range misses the
// frames (the configuration's range of another year), and nothing speaks of
// a clamping that training never did.
TEST(DatasetTimes, EveryFrameOfATimeTiledContainerReadsBackAtItsListedTime) {
  struct Case {
    const char* name;
    GridSpec spec;
    std::optional<std::string> start, end;  // nullopt: as the fixture records it
  };
  const GridSpec segments{.T = 6, .nt = 2, .ny = 1, .nx = 2, .masks = true, .residuals = true};
  GridSpec overlapping = segments;
  overlapping.nt = 3;
  overlapping.t_overlap = 1;
  const Case cases[] = {
      {"range_covers_the_frames", segments, std::nullopt, std::nullopt},
      {"t_overlap", overlapping, std::nullopt, std::nullopt},
      {"range_after_the_frames", segments, "2030-01-01T10:30:00Z", "2031-01-01T10:30:00Z"},
      {"range_before_the_frames", overlapping, "2019-01-01T00:00:00Z", "2019-06-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid g = dataset_test::grid(c.spec);
    if (c.start) g.meta.time->global_start = c.start, g.meta.time->global_end = c.end;
    const auto dir = dataset_test::temp_dir(std::string("times_tiled_") + c.name);
    const auto path = dataset_test::write_grid(dir / "g.vesk", g);
    const std::int64_t T = c.spec.T, H = c.spec.H, W = c.spec.W;
    std::vector<std::int64_t> rows(static_cast<std::size_t>(H)), cols(static_cast<std::size_t>(W));
    for (std::int64_t i = 0; i < H; ++i) rows[static_cast<std::size_t>(i)] = i;
    for (std::int64_t i = 0; i < W; ++i) cols[static_cast<std::size_t>(i)] = i;

    // Everything is read first, the reports kept apart from what was said.
    struct Frame {
      double listed, served;
      NDArray<float> by_index, by_time, adapter_window, render_by_index, render_by_time;
    };
    std::vector<Frame> frames;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      auto ds = std::make_shared<VESKDataset>(path);
      MultiChunkReaderShim shim(ds);
      const Json listed = shim.dataset_meta()["t_norms"];
      CubeService service(dir);
      const Json served = service.get_metadata(service.load("g.vesk", "native_cpu"))["timestamps"];
      for (std::size_t t = 0; t < listed.size() && t < served.size(); ++t) {
        const double tn = listed[t].get<double>();
        const auto ti = static_cast<std::int64_t>(t);
        frames.push_back({tn, served[t]["t_norm"].get<double>(),
                          ds->extract({.window = PixelWindow{0, 0, W, H}, .t_idx = ti}),
                          ds->extract({.window = PixelWindow{0, 0, W, H}, .t_norm = tn}),
                          shim.reconstruct_window({.t_norm = tn, .height = H, .width = W}),
                          shim.render_decimated_window({.t_idx = ti, .row_idx = rows, .col_idx = cols}),
                          shim.render_decimated_window({.t_norm = tn, .row_idx = rows, .col_idx = cols})});
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(T));
    for (std::size_t t = 0; t < frames.size(); ++t) {
      SCOPED_TRACE("frame " + std::to_string(t));
      const Frame& f = frames[t];
      EXPECT_EQ(f.served, f.listed);
      if (t > 0) {
        EXPECT_LT(frames[t - 1].listed, f.listed);
      }
      const std::pair<const NDArray<float>*, const NDArray<float>*> same[] = {
          {&f.by_time, &f.by_index}, {&f.adapter_window, &f.by_index}, {&f.render_by_time, &f.render_by_index}};
      for (const auto& [got, want] : same) {
        ASSERT_EQ(got->size(), want->size());
        for (std::size_t k = 0; k < want->size(); ++k)
          ASSERT_TRUE(close_to((*got)[k], (*want)[k], 1e-5f)) << "value " << k;
      }
    }
    EXPECT_EQ(said.find("Clamping"), std::string::npos) << said;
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
  // Where the instant 2024-01-08 12:00, the middle of the chunk's range, lies
  // over a dataset range.
  const DateTime mid(2024, 1, 8, 12);
  const auto at = [&](const DateTime& g0, const DateTime& g1) { return seconds_between(g0, mid) / seconds_between(g0, g1); };
  const DateTime jan1(2024, 1, 1);
  const Case cases[] = {
      {"stored_dates", "2024-01-01", "2024-01-11", chunk, 0.75, 0.5},
      // A bound the file does not record is the default range's, as the
      // writers that recorded none trained over it.
      {"empty_dates", "", "", chunk, at(default_start(), default_end()), 0.5},
      {"end_default", "2024-01-01", "", chunk, at(jan1, default_end()), 0.5},
      // Training placed every frame inside the chunk's range: an instant
      // outside it reads where the nearest end trained.
      {"before_the_chunk", "2024-01-01", "2024-01-11", chunk, 0.25, 0.0},
      {"after_the_chunk", "2024-01-01", "2024-01-11", chunk, 1.5, 1.0},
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
