// Containers written by earlier builds on every writer road keep reading as
// they read there: each file of tests/data/golden is read frame by frame and
// compared with the frames, timestamps and normalised times stored beside it
// (tests/data/golden/README.md says how each was made and which build's
// reads are stored).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/compressor_test_util.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/reader/reader.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const fs::path& golden_dir() {
  static const fs::path dir = fs::path(VESK_TEST_DATA_DIR) / "golden";
  return dir;
}

std::vector<std::string> golden_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(golden_dir())) {
    if (entry.path().extension() == ".vesk") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Frame k of `stored` (T x H x W x B) against `frame` (H x W x B): the same
// no-data cells, every other value within 1e-5 of its band's range. Returns
// the first few differences.
std::vector<std::string> frame_differences(const NDArray<float>& stored, std::size_t k, const NDArray<float>& frame,
                                           const Json& band_range) {
  std::vector<std::string> out;
  const std::size_t B = stored.shape()[3];
  const std::size_t n = stored.shape()[1] * stored.shape()[2] * B;
  if (frame.size() != n) return {fmt::format("frame {} holds {} values, {} stored", k, frame.size(), n)};
  const float* want = stored.data() + k * n;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = i % B;
    const double low = band_range[b][0].get<double>(), high = band_range[b][1].get<double>();
    const float w = want[i], got = frame[i];
    const bool same = std::isnan(w) ? std::isnan(got) : (!std::isnan(got) && std::fabs(double(got) - w) <= 1e-5 * (high - low));
    if (same) continue;
    if (differing++ < 3) {
      out.push_back(fmt::format("frame {} cell {} band {}: read {}, stored {}", k, i / B, b, got, w));
    }
  }
  if (differing > 3) out.push_back(fmt::format("frame {}: {} values differ in all", k, differing));
  return out;
}

TEST(OlderFiles, EveryStoredContainerReadsFrameByFrameAsStored) {
  const std::vector<std::string> names = golden_names();
  ASSERT_EQ(names.size(), 20u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::ifstream json_file(golden_dir() / (name + ".json"));
    const Json want = Json::parse(json_file);
    const NDArray<float> stored = read_npy<float>(golden_dir() / (name + ".npy"));
    ASSERT_EQ(stored.shape().size(), 4u);

    std::unique_ptr<VESKDataset> ds;
    test::printed([&] { ds = vesk::open(golden_dir() / (name + ".vesk")); });
    const std::vector<std::int64_t> shape = ds->shape();
    ASSERT_EQ(Json(shape), want["shape"]);
    ASSERT_EQ(static_cast<std::size_t>(shape[0]), stored.shape()[0]);

    EXPECT_EQ(Json(ds->timestamps()), want["timestamps"]);
    const std::vector<double>& t_norms = ds->t_norms();
    ASSERT_EQ(t_norms.size(), want["t_norms"].size());
    for (std::size_t k = 0; k < t_norms.size(); ++k) {
      EXPECT_NEAR(t_norms[k], want["t_norms"][k].get<double>(), 1e-12) << "frame " << k;
    }

    std::vector<std::string> differences;
    for (std::int64_t k = 0; k < shape[0]; ++k) {
      NDArray<float> frame;
      test::printed([&] { frame = ds->read(k); });
      for (std::string& d : frame_differences(stored, static_cast<std::size_t>(k), frame, want["band_range"])) {
        differences.push_back(std::move(d));
      }
    }
    EXPECT_TRUE(differences.empty()) << fmt::format("{}", fmt::join(differences, "\n"));
  }
}

// The chunk reader of VESKReader::load lists the times its network decodes
// each frame at: clamped as training clamped them (a frame before the default
// start), over the chunk's own training range (a time-tiled file), where the
// dataset lists the unclamped time over the file's range. Both read the same
// frame.
TEST(OlderFiles, TheChunkReaderListsTheTimesItsNetworkDecodesAt) {
  struct Case {
    const char* name;
    std::vector<double> reader_t_norms;  // first frames of the first chunk
  };
  const Case cases[] = {
      {"old_lib_year73_nodates", {0.0, 0.012465846994535519}},
      {"old_auto_tt2", {0.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = golden_dir() / (std::string(c.name) + ".vesk");
    std::ifstream json_file(golden_dir() / (std::string(c.name) + ".json"));
    const Json want = Json::parse(json_file);
    VESKReader reader("native_cpu");
    std::unique_ptr<VESKDataset> ds;
    test::printed([&] {
      reader.load(path);
      ds = vesk::open(path);
    });
    const Json& listed = reader.dataset_meta()->at("t_norms");
    for (std::size_t k = 0; k < c.reader_t_norms.size(); ++k) {
      EXPECT_NEAR(listed[k].get<double>(), c.reader_t_norms[k], 1e-12) << "frame " << k;
      EXPECT_NEAR(ds->t_norms()[k], want["t_norms"][k].get<double>(), 1e-12) << "frame " << k;
      NDArray<float> by_reader, by_dataset;
      test::printed([&] {
        by_reader = reader.reconstruct_single_frame(static_cast<std::int64_t>(k));
        by_dataset = ds->read(static_cast<std::int64_t>(k));
      });
      ASSERT_EQ(by_reader.size(), by_dataset.size());
      for (std::size_t i = 0; i < by_reader.size(); ++i) {
        if (std::isnan(by_dataset[i])) {
          EXPECT_TRUE(std::isnan(by_reader[i])) << "frame " << k << " value " << i;
        } else {
          EXPECT_NEAR(by_reader[i], by_dataset[i], 1e-6) << "frame " << k << " value " << i;
        }
      }
    }
  }
}

// A file without a recorded range: the reader's note says how its range was
// found, the dataset's once, when it opens the file.
TEST(OlderFiles, TheReaderSaysHowItFoundTheRangeOfAFileThatRecordsNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"old_gzarr_nodates", "between 2020-02-27 06:00:00 and 2020-03-03 06:00:00: its first and last frames, as the "
                            "CUDA back end placed a Zarr store's frames"},
      {"old_kelvra_nodates", "between 2019-01-01 00:00:00 and 2020-12-26 00:00:00: its first and last frames, as the "
                             "year-file loaders placed them"},
      {"old_lib_validrange_nodates", "between 2024-01-01 10:30:00 and 2025-01-01 10:30:00: the default range the "
                                     "library road trains over when given no global dates"},
      {"old_lib_year73_nodates", "the default range the library road trains over"},
  };
  for (const auto& [name, note] : cases) {
    SCOPED_TRACE(name);
    VESKReader reader("native_cpu");
    const fs::path file = golden_dir() / (std::string(name) + ".vesk");
    const std::string out = test::printed([&] { reader.load(file); });
    EXPECT_NE(out.find(std::string("Note: the container stores no global dates; placing its frames ")), std::string::npos)
        << out;
    EXPECT_NE(out.find(note), std::string::npos) << out;

    std::unique_ptr<VESKDataset> ds;
    const std::string opened = test::printed([&] { ds = vesk::open(file); });
    EXPECT_NE(opened.find(std::string("Note: the container stores no global dates; placing its frames ")),
              std::string::npos)
        << opened;
    EXPECT_NE(opened.find(note), std::string::npos) << opened;
    const std::string read = test::printed([&] {
      for (std::int64_t k = 0; k < ds->shape()[0]; ++k) ds->read(k);
    });
    EXPECT_EQ(read.find("stores no global"), std::string::npos) << read;
  }
}

}  // namespace
}  // namespace vesk
