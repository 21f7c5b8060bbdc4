// Collection queries at their limits: streamed and file box queries whose
// windows fit the memory limit although the whole result does not, limits
// given as a boolean or as less than a byte, dates on an empty time axis,
// and NPY results whose file cannot be made.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dataset_refs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/collection.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using dataset_test::same;

constexpr int kT = 4, kH = 12, kW = 14, kC = 2;

// Two tiles side by side, 12 x 28 pixels of 10 m, 4 frames of 2 bands;
// `timed`: the containers list their timestamps.
fs::path write_pair(const std::string& name) {
  const fs::path dir = dataset_test::temp_dir(name);
  for (int col = 0; col < 2; ++col) {
    dataset_test::Grid g = dataset_test::grid({.T = kT, .H = kH, .W = kW, .C = kC, .steps = 40 + col});
    g.meta.transform = Affine(10, 0, 500000.0 + col * kW * 10.0, 0, -10, 4000000.0);
    dataset_test::write_grid(dir / fmt::format("t{}.vesk", col), g);
  }
  return dir;
}

VESKCollection open_pair(const fs::path& dir, CollectionOptions o) {
  VESKCollection c(std::nullopt, o);
  c.add(dir);
  return c;
}

const std::vector<double> kBox{500000, 4000000 - kH * 10, 500000 + 2 * kW * 10, 4000000};

// Every value of a streamed box query, placed in a (T, H, W, B) array.
NDArray<float> gather(QueryBlockStream& s) {
  NDArray<float> out(Shape{kT, kH, 2 * kW, kC}, NAN);
  std::int64_t t0 = 0;
  while (auto b = s.next()) {
    const auto [col, row, w, h] = *b->window();
    const std::size_t tb = b->times().size();
    for (std::size_t t = 0; t < tb; ++t)
      for (std::int64_t i = 0; i < h; ++i)
        for (std::int64_t j = 0; j < w; ++j)
          for (std::size_t k = 0; k < kC; ++k)
            out(static_cast<std::size_t>(t0) + t, static_cast<std::size_t>(row + i), static_cast<std::size_t>(col + j),
                k) = b->data()(t, static_cast<std::size_t>(i), static_cast<std::size_t>(j), k);
    // Windows come row by row; the next time chunk starts at the top left.
    if (col + w == 2 * kW && row + h == kH) t0 += static_cast<std::int64_t>(tb);
  }
  return out;
}

// Windows of 4 x 6 x 7 x 2 values (1,344 bytes) under a 4,000-byte limit: the
// whole box (10,752 bytes) does not fit, each window does, and a stream or a
// file takes the box window by window. The windows once went through one
// point query together and were refused as a whole.
TEST(CollectionLimits, StreamedAndFileBoxQueriesHoldEachBatchToTheLimit) {
  const fs::path dir = write_pair("collection_window_limit");
  VESKCollection free_c = open_pair(dir, {.mode = "native_cpu", .workers = 1});
  const NDArray<float> want = free_c.query({.bbox = kBox}).array;
  ASSERT_EQ(want.shape(), (Shape{kT, kH, 2 * kW, kC}));

  struct Case {
    std::string name;
    bool stream;
    std::int64_t workers;
  };
  for (const Case& cs : std::vector<Case>{
           {"stream", true, 1}, {"file", false, 1}, {"parallel stream", true, 2}, {"parallel file", false, 2}}) {
    SCOPED_TRACE(cs.name);
    VESKCollection c = open_pair(dir, {.mode = "native_cpu", .memory_limit = std::int64_t{4000}, .workers = 1});
    CollectionQuery q{.bbox = kBox, .workers = cs.workers, .stream = cs.stream, .chunk_shape = {4, 6, 7}};
    if (!cs.stream) q.out = dataset_test::temp_dir("collection_window_limit_out") / "r.npy";
    EXPECT_THROW(c.query({.bbox = kBox}), QueryMemoryError);  // in memory: the whole box
    QueryResult r = c.query(q);
    const NDArray<float> got =
        cs.stream ? gather(*r.stream)
                  : NDArray<float>(r.values().shape(),
                                   std::vector<float>(r.values().data(), r.values().data() + r.values().size()));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) ASSERT_TRUE(same(got[k], want[k])) << k;
  }
  // A single window beyond the limit says what to change.
  VESKCollection c = open_pair(dir, {.mode = "native_cpu", .memory_limit = std::int64_t{4000}, .workers = 1});
  QueryResult r = c.query({.bbox = kBox, .stream = true, .chunk_shape = {4, 12, 28}});
  try {
    r.stream->next();
    FAIL();
  } catch (const QueryMemoryError& e) {
    EXPECT_STREQ(e.what(),
                 "a query window of 4 x 12 x 28 x 2 values requires approximately 10.5 KiB, exceeding the configured "
                 "3.9 KiB memory limit; use a smaller chunk_shape");
  }
}

TEST(CollectionLimits, ABooleanIsNoByteLimit) {
  const std::vector<std::pair<CollectionOptions, std::string>> cases = {
      {{.mode = "native_cpu", .memory_limit = true}, "memory_limit"},
      {{.mode = "native_cpu", .memory_limit = false}, "memory_limit"},
      {{.mode = "native_cpu", .cache_limit = true}, "cache_limit"},
  };
  for (const auto& [o, option] : cases) {
    try {
      VESKCollection c(std::nullopt, o);
      ADD_FAILURE() << "a boolean limit was taken as " << c.memory_limit() << " / " << c.cache_limit() << " bytes";
    } catch (const TypeError& e) {
      EXPECT_EQ(e.what(), option + " must be a byte count or a string such as '4 GiB'");
    }
  }
}

// Every bad limit is refused naming the option it was given for and the
// value given (a limit of -1 once left the value out), and a limit that
// comes to less than one byte is refused instead of being taken as 0 B
// (which refused every query, while 0 itself is refused).
TEST(CollectionLimits, ABadLimitIsRefusedNamingItsOption) {
  const std::vector<std::pair<ByteLimit, std::string>> bad = {
      {std::int64_t{0}, "{} must be positive, got 0"},
      {std::int64_t{-1}, "{} must be positive, got -1"},
      {std::string("-1"), "{} must be positive, got '-1'"},
      {std::string("0 gb"), "{} must be positive, got '0 gb'"},
      {std::string("plenty"), "invalid {}: 'plenty'"},
      {4.5, "invalid {}: 4.5"},
      {std::string("gb"), "could not convert string to float: '' ({} 'gb')"},
      {std::string("1e19 b"), "{} is too large: '1e19 b'"},
      {std::string("0.5 b"), "{} must be at least one byte, got '0.5 b'"},
      {std::string("0.0001 kb"), "{} must be at least one byte, got '0.0001 kb'"},
  };
  for (const std::string option : {"memory_limit", "cache_limit"}) {
    for (const auto& [value, message] : bad) {
      SCOPED_TRACE(option + " " + fmt::format(fmt::runtime(message), ""));
      CollectionOptions o{.mode = "native_cpu"};
      (option == "memory_limit" ? o.memory_limit : o.cache_limit) = value;
      try {
        VESKCollection c(std::nullopt, o);
        ADD_FAILURE() << "taken as " << c.memory_limit() << " / " << c.cache_limit() << " bytes";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), fmt::format(fmt::runtime(message), option));
      }
    }
  }
  // One byte is the smallest limit.
  VESKCollection one(std::nullopt,
                     {.mode = "native_cpu", .memory_limit = std::string("1 b"), .cache_limit = std::string("1.5 b")});
  EXPECT_EQ(one.memory_limit(), 1);
  EXPECT_EQ(one.cache_limit(), 1);
}

// A collection without members has an empty time axis (a member without
// timestamps is refused when added, as opening it is): a date has no label
// to be found by nor dates to blend between, and every date selector is
// refused naming it, recommending what works: frame indices. It once failed
// taking the date for an index; a slice of dates and an interpolated date
// then answered frame 0 or nothing, or failed in the member read.
TEST(CollectionLimits, ADateOnAnEmptyTimeAxisIsRefusedNamingIt) {
  const NDArray<double> pts(Shape{2, 2}, std::vector<double>{500005.0, 3999995.0, 500205.0, 3999995.0});
  const std::string axis = " is not in the observed time axis, which is empty; select frames by index";
  const TimeValue day{std::string("2021-06-10")};
  struct Case {
    std::string name;
    CollectionQuery q;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"text", {.points = pts, .time = day}, "timestamp '2021-06-10'" + axis},
      {"date-time", {.points = pts, .time = TimeValue{DateTime(2021, 6, 10)}}, "timestamp 2021-06-10T00:00:00" + axis},
      {"list",
       {.points = pts, .time = std::vector<TimeValue>{std::int64_t{0}, std::string("2021-06-11")}},
       "timestamp '2021-06-11'" + axis},
      {"slice from a date", {.points = pts, .time = TimeSlice{.start = day}}, "timestamp '2021-06-10'" + axis},
      {"slice to a date",
       {.points = pts, .time = TimeSlice{.start = std::int64_t{0}, .stop = TimeValue{DateTime(2021, 6, 12)}}},
       "timestamp 2021-06-12T00:00:00" + axis},
      {"interpolated", {.points = pts, .time = day, .interpolate = true}, "timestamp '2021-06-10'" + axis},
      {"interpolated list",
       {.points = pts,
        .time = std::vector<TimeValue>{std::int64_t{1}, TimeValue{DateTime(2021, 6, 10, 12)}},
        .interpolate = true},
       "timestamp 2021-06-10T12:00:00" + axis},
      {"box", {.bbox = kBox, .time = day}, "timestamp '2021-06-10'" + axis},
      {"interpolated box", {.bbox = kBox, .time = day, .interpolate = true}, "timestamp '2021-06-10'" + axis},
      {"parallel", {.points = pts, .time = day, .workers = 2}, "timestamp '2021-06-10'" + axis},
      {"parallel stream", {.points = pts, .time = day, .workers = 2, .stream = true}, "timestamp '2021-06-10'" + axis},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    VESKCollection c(std::nullopt, {.mode = "native_cpu", .workers = 1});
    ASSERT_TRUE(c.timestamps().empty());
    try {
      QueryResult r = c.query(cs.q);
      if (r.stream)
        while (r.stream->next()) {
        }
      ADD_FAILURE() << "answered";
    } catch (const KeyError& e) {
      EXPECT_EQ(e.what(), cs.message);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "failed otherwise: " << e.what();
    }
  }
}

// The file size limit of the process stands in for a full disk: the NPY
// result cannot be sized or reserved. The temporary beside the target was
// created first and stayed behind.
TEST(CollectionLimits, AnNpyResultThatCannotBeWrittenLeavesNoTemporary) {
  const fs::path dir = write_pair("collection_npy_full");
  VESKCollection c = open_pair(dir, {.mode = "native_cpu", .workers = 1});
  NDArray<double> pts(Shape{4096, 2});
  for (std::size_t k = 0; k < 4096; ++k) pts(k, 0) = 500005.0 + static_cast<double>(k % 28) * 10, pts(k, 1) = 3999995.0;
  struct Case {
    std::string name;
    CollectionQuery q;
  };
  const fs::path out_dir = dataset_test::temp_dir("collection_npy_full_out");
  const std::vector<Case> cases = {
      {"points", {.points = pts, .out = out_dir / "points.npy"}},                                       // 128 KiB
      {"box", {.bbox = kBox, .out_shape = std::vector<double>{120, 280}, .out = out_dir / "box.npy"}},  // 1 MiB
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Past the limit a write fails with EFBIG instead of ending the process.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 65536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
      c.query(cs.q);
    } catch (const RuntimeError& e) {
      error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_NE(error.find(cs.q.out->string()), std::string::npos) << "error: '" << error << "'";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out_dir)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
  // With room, the same query writes its file.
  EXPECT_EQ(c.query(cases[0].q).shape, (Shape{4096, kT, kC}));
  EXPECT_TRUE(fs::exists(out_dir / "points.npy"));
}

}  // namespace
}  // namespace vesk
