// Normalised times of a container whose time record leaves dates empty (legal):
// a window by normalised time is the window of that frame, through the dataset
// and through the adapter alike.

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <string>

#include "dataset_refs.hpp"
#include "support/deflated_members.hpp"
#include "support/printed.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/collection.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/archive_rewrite.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/container_check.hpp"
#include "vesk/reader/reader.hpp"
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

using test::printed;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A file whose recorded range was taken out of its meta.json by hand is
// legal (older writers recorded none) and is read as such a file, though its
// chunks still record the ranges they trained over: each reader's note says
// where it places the frames and how it found that range, once.
TEST(DatasetTimes, AFileWhoseRangeWasRemovedByHandSaysWhereItPlacesItsFrames) {
  struct Case {
    const char* name;
    std::vector<std::string> removed;  // keys of meta.json's time record
    std::string dataset_note, reader_note;
  };
  const std::string note = "Note: the container stores no global ";
  const std::string by_default = ": the default range the library road trains over when given no global dates\n";
  const Grid& g = dataset_test::grid(kSpec);
  const std::string by_chunk = ": the training range its chunk " + g.manifest.chunks.front().file + " records\n";
  const Case cases[] = {
      {"both",
       {"global_start", "global_end"},
       note + "dates; placing its frames between 2024-01-01 10:30:00 and 2025-01-01 10:30:00" + by_default,
       note + "dates; placing its frames between 2024-01-01 00:00:00 and 2024-01-11 00:00:00" + by_chunk},
      {"start",
       {"global_start"},
       note + "start date; placing its frames between 2024-01-01 10:30:00 and 2024-01-26 00:00:00" + by_default,
       note + "start date; placing its frames between 2024-01-01 00:00:00 and 2024-01-11 00:00:00" + by_chunk},
      {"end",
       {"global_end"},
       note + "end date; placing its frames between 2024-01-01 00:00:00 and 2025-01-01 10:30:00" + by_default,
       note + "end date; placing its frames between 2024-01-01 00:00:00 and 2024-01-11 00:00:00" + by_chunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path =
        dataset_test::write_grid(dataset_test::temp_dir(std::string("times_removed_") + c.name) / "g.vesk", g);
    const std::vector<std::uint8_t> stored = Container(path).read_sidecar("meta.json");
    Json meta = json_loads(std::string(stored.begin(), stored.end()));
    for (const std::string& key : c.removed) ASSERT_EQ(meta["time"].erase(key), 1u) << key;
    const std::string text = json_dumps(meta, 2);
    rewrite_archive(path, {.drop = [](const std::string& name) { return name == "meta.json"; },
                           .append = {{"meta.json", std::vector<std::uint8_t>(text.begin(), text.end())}}});
    {
      const Container opened(path);
      ASSERT_FALSE(opened.meta.time->global_start && opened.meta.time->global_end);
      EXPECT_NO_THROW(printed([&] { check_container(opened); }));
    }

    const std::string dataset_out = printed([&] {
      VESKDataset ds(path);
      for (std::int64_t t = 0; t < 6; ++t) ds.read(t);
    });
    EXPECT_EQ(occurrences(dataset_out, note), 1u) << dataset_out;
    EXPECT_NE(dataset_out.find(c.dataset_note), std::string::npos) << dataset_out;

    VESKReader reader("native_cpu");
    const std::string reader_out = printed([&] { reader.load(path); });
    EXPECT_EQ(occurrences(reader_out, note), 1u) << reader_out;
    EXPECT_NE(reader_out.find(c.reader_note), std::string::npos) << reader_out;
  }
}

// A recorded range places every frame of the container. Bounds that are no
// date (hand edits) would leave the frames without times: the dataset would
// list none, and every read by time would read frame 0. A range that ends at
// its start over frames of different dates lists them all at 0, one that
// ends before it lists them backwards; no writer records either. Every road
// that opens a container refuses them, naming the key and its value (a long
// value cut short), and takes the ranges writers do record.
TEST(DatasetTimes, ARecordedRangeThatPlacesNoFrameIsRefusedWhereverTheContainerIsOpened) {
  const Grid& base = dataset_test::grid(kSpec);
  const std::string first = base.meta.time->values->front(), last = base.meta.time->values->back();
  const std::string huge = "2024-01-01T00:00:00Z" + std::string(1 << 20, '7');
  struct Case {
    const char* name;
    std::string start, end;
    std::string message;  // empty: opens
    const Grid* grid = nullptr;
  };
  const Grid& lone = dataset_test::grid({.T = 1, .ny = 1, .nx = 1});
  const std::string lone_date = lone.meta.time->values->front();
  const std::string no_date = "\", is no date";
  const Case cases[] = {
      {"recorded", first, last, ""},
      {"with_an_offset", "2024-01-01T01:00:00+01:00", last, ""},
      {"one_frame_at_its_range", lone_date, lone_date, "", &lone},
      {"text", "not a date", last, "meta.json: \"time\" \"global_start\", \"not a date" + no_date},
      {"no_such_day", "2024-02-30T00:00:00Z", last, "\"global_start\", \"2024-02-30T00:00:00Z" + no_date},
      {"year_0", "0000-01-01T00:00:00Z", last, "\"global_start\", \"0000-01-01T00:00:00Z" + no_date},
      {"year_10000", first, "10000-01-01T00:00:00Z", "\"global_end\", \"10000-01-01T00:00:00Z" + no_date},
      {"offset_past_a_day", first, "2024-01-26T00:00:00+25:00",
       "\"global_end\", \"2024-01-26T00:00:00+25:00" + no_date},
      {"nul", first + std::string(1, '\0'), last, "\"global_start\", \"" + first + "\\u0000" + no_date},
      {"a_megabyte", first, huge, "\"global_end\", \"2024-01-01T00:00:00Z7777"},
      {"start_is_end", first, first,
       "meta.json: \"time\" \"global_end\" \"" + first + "\" is its \"global_start\" \"" + first + "\""},
      {"end_before_start", last, first,
       "meta.json: \"time\" \"global_end\" \"" + first + "\" is before its \"global_start\" \"" + last + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Grid& g = c.grid ? *c.grid : base;
    const auto dir = dataset_test::temp_dir(std::string("times_range_") + c.name);
    const auto path = dataset_test::write_grid(dir / "g.vesk", g);
    // The hand edit: meta.json rewritten with the range's two texts.
    Json meta = g.meta.to_dict();
    meta["time"]["global_start"] = c.start;
    meta["time"]["global_end"] = c.end;
    test::put_member(path, "meta.json", json_dumps(meta, 2));

    const std::pair<const char*, std::function<void()>> roads[] = {
        {"validate", [&] { check_container(Container(path)); }},
        {"dataset", [&] { VESKDataset ds(path); }},
        {"reader", [&] { VESKReader("native_cpu").load(path); }},
        {"collection",
         [&] {
           VESKCollection collection(std::nullopt, {.mode = "native_cpu", .workers = 1});
           collection.add(path);
         }},
    };
    for (const auto& [road, open] : roads) {
      SCOPED_TRACE(road);
      std::string error;
      testing::internal::CaptureStdout();
      try {
        open();
      } catch (const ValueError& e) {
        error = e.what();
      }
      testing::internal::GetCapturedStdout();
      if (c.message.empty()) {
        EXPECT_EQ(error, "");
        continue;
      }
      EXPECT_THAT(error, testing::HasSubstr(c.message));
      EXPECT_LT(error.size(), 1000u);
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
}

// Halfway between two frames, every road by time takes the mask and the
// residuals of one frame, the one nearest_frame picks on the dataset's
// times: the dataset's window, the adapter's window and its render. The
// chunk's own times (over its training range, not the recorded one) would
// break the tie on their own rounding.
TEST(DatasetTimes, AnInstantHalfwayBetweenTwoFramesTakesOneFramesMaskOnEveryRoad) {
  const GridSpec spec{.T = 6, .nt = 1, .ny = 1, .nx = 1, .masks = true, .residuals = true};
  const std::pair<const char*, const char*> ranges[] = {
      {"2023-12-31T00:00:00Z", "2024-01-27T00:00:00Z"},
      {"2024-01-01T10:30:00Z", "2024-01-26T10:30:00Z"},
      {"2023-12-02T07:00:00Z", "2024-02-11T13:00:00Z"},
  };
  const std::int64_t H = spec.H, W = spec.W;
  std::vector<std::int64_t> rows(static_cast<std::size_t>(H)), cols(static_cast<std::size_t>(W));
  for (std::int64_t i = 0; i < H; ++i) rows[static_cast<std::size_t>(i)] = i;
  for (std::int64_t i = 0; i < W; ++i) cols[static_cast<std::size_t>(i)] = i;
  for (const auto& [start, end] : ranges) {
    SCOPED_TRACE(std::string(start) + " to " + end);
    Grid g = dataset_test::grid(spec);
    g.meta.time->global_start = start;
    g.meta.time->global_end = end;
    const auto path = dataset_test::write_grid(dataset_test::temp_dir("times_halfway") / "g.vesk", g);
    auto ds = std::make_shared<VESKDataset>(path);
    MultiChunkReaderShim shim(ds);
    const std::vector<double>& tn = ds->t_norms();
    for (std::size_t k = 0; k + 1 < tn.size(); ++k) {
      SCOPED_TRACE("between frames " + std::to_string(k) + " and " + std::to_string(k + 1));
      const double halfway = tn[k] + (tn[k + 1] - tn[k]) / 2;
      const std::int64_t frame = nearest_frame(tn, halfway).value();
      const PixelWindow all{0, 0, W, H};
      // What the frame itself takes: its mask, and its residuals (a
      // correction the same at every time).
      const NDArray<float> masked = ds->extract({.window = all, .t_idx = frame});
      const NDArray<float> uncorrected = ds->extract({.window = all, .t_idx = frame, .add_residuals = false});
      struct Road {
        const char* name;
        NDArray<float> got, uncorrected;  // uncorrected empty: not asked
      };
      const Road roads[] = {
          {"dataset window", ds->extract({.window = all, .t_norm = halfway}),
           ds->extract({.window = all, .t_norm = halfway, .add_residuals = false})},
          {"adapter window", shim.reconstruct_window({.t_norm = halfway, .height = H, .width = W}), {}},
          {"adapter render", shim.render_decimated_window({.t_norm = halfway, .row_idx = rows, .col_idx = cols}),
           shim.render_decimated_window({.t_norm = halfway, .row_idx = rows, .col_idx = cols, .add_residuals = false})},
      };
      std::size_t blank = 0, corrected = 0;
      for (std::size_t i = 0; i < masked.size(); ++i) {
        blank += std::isnan(masked[i]) ? 1 : 0;
        corrected += !std::isnan(masked[i]) && masked[i] != uncorrected[i] ? 1 : 0;
      }
      ASSERT_GT(blank, 0u);
      ASSERT_GT(corrected, 0u);
      for (const Road& r : roads) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.got.size(), masked.size());
        for (std::size_t i = 0; i < masked.size(); ++i) {
          ASSERT_EQ(std::isnan(r.got[i]), std::isnan(masked[i])) << "value " << i;
          if (r.uncorrected.size() == 0 || std::isnan(masked[i])) continue;
          ASSERT_NEAR(r.got[i] - r.uncorrected[i], masked[i] - uncorrected[i], 1e-5) << "value " << i;
        }
      }
    }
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
