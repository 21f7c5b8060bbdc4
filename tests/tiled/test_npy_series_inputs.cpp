// The tiled road of NPY series converted from folders of GeoTIFFs: the plan,
// the chunks read and the container are those of the folder itself, for
// integer files whose masks or alpha bands mark no data without a nodata
// value, and for files that declare a band scale.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/printed.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "support/tool_geotiffs.hpp"
#include "vesk/core/atomic_file.hpp"
#include "vesk/core/json.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/sources/npy_convert.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::PixelType;
using test::printed;
using ::testing::HasSubstr;

constexpr int kSize = 16, kT = 3;

fs::path scene(const fs::path& dir, int t) { return dir / fmt::format("scene_D2024{:02d}15_sr.tif", t + 2); }

// The plan's lines that describe the input's values: its type and its scale.
std::string value_lines(const std::string& plan) {
  std::istringstream in(plan);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("  Shape:") || line.starts_with("  Scale:")) out += line + "\n";
  }
  return out;
}

VESKConfig estimate(const fs::path& in, const fs::path& out, std::string* plan) {
  VESKConfig c;
  *plan = printed([&] { c = estimate_config(in, out); });
  return c;
}

std::vector<double> scale_of(const VESKConfig& c) {
  if (!c.data_scale) return {};
  return std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) {
          return std::vector<double>{v};
        } else {
          return v;
        }
      },
      *c.data_scale);
}

template <typename F>
auto printed_value(F&& f) {
  decltype(f()) out;
  printed([&] { out = f(); });
  return out;
}

// What the tiled encoder reads of the whole input under the plan's scale.
tiled::ChunkVolume read_all(const fs::path& input, const std::vector<double>& scale) {
  std::unique_ptr<DataSource> src = open_source(input, {});
  return printed_value([&] {
    return tiled::read_chunk_volume(*src, 0, kT, 0, kSize, 0, kSize, scale, std::nullopt, {},
                                    tiled::ReadDType::float32);
  });
}

enum class Marking { internal_mask, mask_file, alpha };

struct MaskedFolder {
  const char* what;
  PixelType type;
  int bands;
  Marking marking;
  double opaque;        // alpha of a kept pixel
  double low, high;     // held as data
  bool masks_a_pixel;   // false: the mask or alpha band marks none
};

bool masked_at(int t, int r, int c) { return t > 0 && (r + 3 * c + t) % 7 == 0; }

void write_masked_folder(const fs::path& dir, const MaskedFolder& k) {
  auto value = [&](int t, int b, int r, int c) {
    if (r == 1 && c == 1) return k.high;
    if (r == 2 && c == 1) return k.low;
    if (r == 3 && c == 1) return k.high - (k.high > 1e9 ? 95 : 1);  // what float32 reads as the highest
    // Over the type's range: tiny values beside the extremes would be refused.
    const double step = (k.high - k.low) / 2000.0;
    return std::round(k.low / 2 + step * (1 + (40 * b + 7 * r + c + t) % 500));
  };
  auto masked = [&](int t, int r, int c) { return k.masks_a_pixel && masked_at(t, r, c); };
  for (int t = 0; t < kT; ++t) {
    const fs::path tif = scene(dir, t);
    const test::GeoTiffSpec spec{.width = kSize, .height = kSize, .bands = k.bands, .type = k.type};
    auto v = [&](int b, int r, int c) { return value(t, b, r, c); };
    if (k.marking == Marking::alpha) {
      test::write_geotiff_with_alpha(tif, spec, v, [&](int r, int c) { return masked(t, r, c) ? 0.0 : k.opaque; });
      continue;
    }
    test::write_geotiff(tif, spec, v);
    test::add_mask(tif, k.marking == Marking::internal_mask ? test::MaskPlace::internal : test::MaskPlace::beside,
                   [&](int r, int c) { return masked(t, r, c); });
  }
}

void expect_same_volume(const tiled::ChunkVolume& got, const tiled::ChunkVolume& want) {
  const auto& a = std::get<NDArray<float>>(got.values);
  const auto& b = std::get<NDArray<float>>(want.values);
  ASSERT_EQ(a.shape(), b.shape());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(std::isnan(a[i]), std::isnan(b[i])) << i;
    if (!std::isnan(b[i])) {
      ASSERT_EQ(a[i], b[i]) << i;
    }
  }
  ASSERT_EQ(got.mask.shape(), want.mask.shape());
  EXPECT_EQ(std::memcmp(got.mask.data(), want.mask.data(), got.mask.size() * sizeof(bool)), 0);
}

const std::vector<MaskedFolder>& masked_folders() {
  static const std::vector<MaskedFolder> cases = {
      {"uint16, an internal mask, 65535 as data", PixelType::UInt16, 2, Marking::internal_mask, 0, 0, 65535, true},
      {"uint16, an alpha band at 65535 everywhere", PixelType::UInt16, 2, Marking::alpha, 65535, 0, 65535, false},
      {"int16, a mask file, -32768 as data", PixelType::Int16, 1, Marking::mask_file, 0, -32768, 32767, true},
      {"uint32, 4294967200 and 4294967295 as data", PixelType::UInt32, 1, Marking::internal_mask, 0, 0,
       4294967295.0, true},
      {"int32, -2147483648 as data", PixelType::Int32, 2, Marking::internal_mask, 0, -2147483648.0, 2147483647,
       true},
      {"RGB and alpha, 255 as data", PixelType::UInt8, 3, Marking::alpha, 255, 0, 255, true},
  };
  return cases;
}

}  // namespace

// The series is planned under its files' type and read, chunk by chunk, as
// the folder of its files is: the same values, NaN and no-data pixels.
TEST(TiledNpySeries, MaskedIntegerSeriesReadAsTheirFolders) {
  for (const MaskedFolder& k : masked_folders()) {
    SCOPED_TRACE(k.what);
    test::TempDir dir;
    write_masked_folder(dir / "in", k);
    printed([&] { convert_tif_folder_to_npy(dir / "in", dir / "npy"); });
    std::string folder_plan, npy_plan;
    const VESKConfig folder = estimate(dir / "in", dir / "in.vesk", &folder_plan);
    const VESKConfig npy = estimate(dir / "npy", dir / "npy.vesk", &npy_plan);
    EXPECT_EQ(npy.dataset_mode, "npy");
    EXPECT_EQ(value_lines(npy_plan), value_lines(folder_plan));
    EXPECT_EQ(scale_of(npy), scale_of(folder));
    const tiled::ChunkVolume from_folder = read_all(dir / "in", scale_of(folder));
    const tiled::ChunkVolume from_npy = read_all(dir / "npy", scale_of(npy));
    expect_same_volume(from_npy, from_folder);
    // The values the files hold at their extremes are data on both roads.
    const auto& v = std::get<NDArray<float>>(from_npy.values);
    const std::size_t C = static_cast<std::size_t>(k.bands);
    for (const int r : {1, 2, 3}) {
      EXPECT_FALSE(std::isnan(v[(static_cast<std::size_t>(r) * kSize + 1) * C])) << r;
    }
  }
}

// The container of a masked series: the files' type, their default scale,
// and no data where their masks took pixels out.
TEST(TiledNpySeries, AMaskedSeriesEncodesUnderItsFilesType) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "1024"};
  test::TempDir dir;
  write_masked_folder(dir / "in", masked_folders().front());
  printed([&] { convert_tif_folder_to_npy(dir / "in", dir / "npy"); });
  std::string plan;
  VESKConfig c = estimate(dir / "npy", dir / "npy.vesk", &plan);
  EXPECT_THAT(plan, HasSubstr(" bands  (uint16)"));
  test::train_briefly(c);
  std::string written;
  printed([&] { written = compress(c); });
  const Container box(written);
  EXPECT_EQ(box.meta.dtype, "uint16");
  ASSERT_EQ(box.meta.bands.size(), 2u);
  for (const BandInfo& b : box.meta.bands) {
    EXPECT_EQ(b.scale_factor, 0.0001);
    EXPECT_FALSE(b.fill_value);
  }
  auto ds = vesk::open(written);
  for (int t = 0; t < kT; ++t) {
    const NDArray<float> frame = ds->read(t);
    for (int r = 0; r < kSize; ++r) {
      for (int col = 0; col < kSize; ++col) {
        const std::size_t p = static_cast<std::size_t>(r * kSize + col);
        EXPECT_EQ(std::isnan(frame.data()[p * 2]), masked_at(t, r, col)) << t << ": " << r << "," << col;
      }
    }
  }
}

// Files that declare a band scale of 0.01 (gdal_edit -scale 0.01): their
// series is planned, stored and read back under it, as the folder is; a
// series written before the scale was recorded is planned as it was.
TEST(TiledNpySeries, TheFilesBandScaleIsTheSeriesScale) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "1024"};
  test::TempDir dir;
  auto value = [](int t, int r, int c) { return 1900 + 10 * r + c + 7 * t; };
  for (int t = 0; t < kT; ++t) {
    test::write_geotiff(scene(dir / "in", t), {.width = kSize, .height = kSize, .type = PixelType::Int16,
                                               .scale = 0.01},
                        [&](int, int r, int c) { return value(t, r, c); });
  }
  printed([&] { convert_tif_folder_to_npy(dir / "in", dir / "npy"); });
  const std::string said = printed([&] { auto_encode(dir / "npy", dir / "npy.vesk", {.dry_run = true}); });
  EXPECT_THAT(said, HasSubstr("  Scale:   values x 0.01  (the files' band scale)"));
  std::string folder_plan, npy_plan;
  const VESKConfig folder = estimate(dir / "in", dir / "in.vesk", &folder_plan);
  VESKConfig c = estimate(dir / "npy", dir / "npy.vesk", &npy_plan);
  EXPECT_EQ(value_lines(npy_plan), value_lines(folder_plan));
  EXPECT_EQ(scale_of(c), (std::vector<double>{0.01}));
  expect_same_volume(read_all(dir / "npy", scale_of(c)), read_all(dir / "in", scale_of(folder)));

  test::train_briefly(c, 3);
  std::string written;
  printed([&] { written = compress(c); });
  auto ds = vesk::open(written);
  ASSERT_EQ(ds->meta().bands.size(), 1u);
  EXPECT_EQ(ds->meta().bands[0].scale_factor, 0.01);
  double want = 0.0, mean = 0.0;
  const NDArray<float> frame = ds->read(0);
  for (int r = 0; r < kSize; ++r) {
    for (int col = 0; col < kSize; ++col) {
      want += value(0, r, col) * 0.01 / (kSize * kSize);
      mean += frame.data()[r * kSize + col] / (kSize * kSize);
    }
  }
  EXPECT_NEAR(mean, want, 0.3);  // about 20, where hundredths would read 0.2

  // The metadata of a series written before: no band scales.
  std::ifstream in(dir / "npy" / "metadata.json");
  Json meta = json_loads(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(meta.contains("band_scales"));
  meta.erase("band_scales");
  meta.erase("band_offsets");
  atomic_write(dir / "npy" / "metadata.json", json_dumps(meta, 2));
  std::string old_plan;
  estimate(dir / "npy", dir / "old.vesk", &old_plan);
  EXPECT_THAT(old_plan, HasSubstr("  Scale:   values x 0.0001  (the default for the type: the files declare no scale)"));
}

}  // namespace vesk
