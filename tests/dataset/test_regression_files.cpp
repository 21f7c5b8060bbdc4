// The damaged and hostile files of fuzz/regressions, each with the outcome a
// reader promises for it: the error class and what its message says, or a
// read with the right values. Replaying them in the fuzz targets only shows
// that they do not crash.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "fuzz_support.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/reader.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

const fs::path kFuzz = fs::path(VESK_SOURCE_DIR) / "fuzz";

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A chunk input of the chunk target (frames, rows and columns in its first
// three bytes), loaded on its own.
struct LoadedInput {
  std::vector<std::uint8_t> bytes;
  fuzz::ChunkInput in;
  VESKReader reader{"native_cpu"};
  explicit LoadedInput(const fs::path& path) : bytes(file_bytes(path)), in(fuzz::chunk_input(bytes.data(), bytes.size())) {
    reader.load_chunk_bytes(in.blob, fuzz::dataset_meta(in.T, in.H, in.W, in.C));
  }
};

// Reads a file as a user of its kind would: a container opened as a dataset
// with every chunk loaded, a chunk loaded on its own, an NPY file's data.
void read_file(const fs::path& path) {
  const std::string target = path.parent_path().filename().string();
  if (target == "fuzz_container") {
    VESKDataset ds(path);
    for (std::size_t i = 0; i < ds.manifest().chunks.size(); ++i) (void)ds.chunk_reader(i)->reconstruct_single_frame(0);
  } else if (target == "fuzz_chunk") {
    LoadedInput input(path);
    (void)input.reader.reconstruct_single_frame(0);
  } else if (target == "fuzz_npy") {
    (void)read_npy_buffer(path);
  } else {
    FAIL() << "no reading for the files of " << target;
  }
}

// The values of an array, NaN included, bit for bit.
std::vector<std::uint32_t> bits_of(const NDArray<float>& a) {
  std::vector<std::uint32_t> out(a.size());
  std::memcpy(out.data(), a.data(), a.size() * 4);
  return out;
}

// Files of fuzz/regressions that are read without an error (see below).
const std::string kFlippedResidual = "fuzz_chunk/residual-value-stream-bit-flip.chunk";
const std::set<std::string> kReadable{kFlippedResidual, "fuzz_container/band-records-1-for-2-bands.vesk",
                                      "fuzz_container/dtype-naming-no-type.vesk"};

TEST(RegressionFiles, EachIsRefusedWithItsOwnError) {
  struct Case {
    const char* file;  // under fuzz/regressions
    std::type_index type;
    const char* fragment;
  };
  const Case cases[] = {
      {"fuzz_container/duplicate-meta-json.vesk", typeid(BadZipFile), "two members have the same name"},
      {"fuzz_container/duplicate-chunk-member.vesk", typeid(BadZipFile), "two members have the same name"},
      {"fuzz_container/manifest-names-chunk-twice.vesk", typeid(ValueError),
       "manifest lists chunk member 'chunks/t0000_y0000_x0000.veskc' more than once"},
      {"fuzz_container/zip64-marker-without-extra.vesk", typeid(BadZipFile),
       "an entry refers to a zip64 field it does not hold"},
      {"fuzz_container/neg-level-scale.vesk", typeid(ValueError), "xy grid: level 1 has resolution 0.500000 below 1"},
      {"fuzz_chunk/neg-level-scale.chunk", typeid(ValueError), "xy grid: level 1 has resolution 0.500000 below 1"},
      {"fuzz_container/weights-frame-declares-1.5GB.vesk", typeid(DecompressionError),
       "weights section: zstd: frame declares 1572864000 bytes, more than the limit of 1048576 bytes"},
      {"fuzz_chunk/weights-frame-declares-1.5GB.chunk", typeid(DecompressionError),
       "weights section: zstd: frame declares 1572864000 bytes, more than the limit of 1048576 bytes"},
      {"fuzz_container/residual-marker-zeroed.vesk", typeid(DecompressionError),
       "Failed to load residuals: chunked_v1 outlier section is marked empty"},
      {"fuzz_chunk/residual-marker-zeroed.chunk", typeid(DecompressionError),
       "Failed to load residuals: chunked_v1 outlier section is marked empty"},
      {"fuzz_npy/npy-zero-dim-stride-overflow.npy", typeid(ValueError), "is too large"},
      // meta.json and manifest.json edited by hand in a small one- or
      // two-chunk container: each was called valid, then every read failed,
      // crashed or gave values where the container holds none.
      {"fuzz_container/time-values-cut-to-2.vesk", typeid(ValueError),
       "time-values-cut-to-2.vesk: meta.json: \"time\" \"values\" holds 2 dates; the format needs one date for each "
       "of the 3 frames of \"shape\""},
      {"fuzz_container/time-record-missing.vesk", typeid(ValueError),
       "time-record-missing.vesk: meta.json: no \"time\" record"},
      {"fuzz_container/time-value-not-a-date.vesk", typeid(ValueError),
       "time-value-not-a-date.vesk: meta.json: \"time\" \"values\" entry 1, \"garbage\", is no date"},
      {"fuzz_container/shape-2e62.vesk", typeid(ValueError),
       "shape-2e62.vesk: meta.json: \"shape\" entry 4611686018427387904 lies outside 0..2147483647"},
      {"fuzz_container/shape-1e9-over-one-chunk.vesk", typeid(ValueError),
       "shape-1e9-over-one-chunk.vesk: manifest.json: \"chunk_grid\" \"y\" (\"n\" 1, \"size\" 6) does not make "
       "the 1000000000 rows of meta.json \"shape\""},
      {"fuzz_container/bands-5-for-2-band-chunks.vesk", typeid(ValueError),
       "bands-5-for-2-band-chunks.vesk: chunks/t000_y000_x000.veskc: its model_config \"n_bands\" is 2, but the band "
       "entry of meta.json \"shape\" is 5"},
      {"fuzz_container/overlap-1-for-chunks-without.vesk", typeid(ValueError),
       "overlap-1-for-chunks-without.vesk: chunks/t000_y000_x000.veskc: mask section shape (3, 6, 4) does not fit the "
       "chunk shape (3, 6, 5, 2)"},
      // The same two-chunk container, its overlap 0 again, edited where a
      // reader would place chunks, label bands or find pixels otherwise than
      // the writer did.
      {"fuzz_container/bounds-exchanged.vesk", typeid(ValueError),
       "bounds-exchanged.vesk: manifest.json: chunks/t000_y000_x000.veskc: its \"bounds\" of 'x' [4, 8) are not the "
       "cell [0, 4) that its \"id\" [0, 0, 0] names"},
      {"fuzz_container/width-raised-past-the-chunks.vesk", typeid(ValueError),
       "width-raised-past-the-chunks.vesk: manifest.json: chunks/t000_y000_x001.veskc: its \"bounds\" of 'x' [4, 8) "
       "are not the cell [4, 10)"},
      {"fuzz_container/transform-all-zero.vesk", typeid(ValueError),
       "transform-all-zero.vesk: meta.json: transform {\"a\": 0.0, \"b\": 0.0, \"c\": 0.0, \"d\": 0.0, \"e\": 0.0, "
       "\"f\": 0.0} is singular"},
      // Edits that switched the cell check off, or kept every entry in its
      // cell while exchanging what it holds.
      {"fuzz_container/grid-left-empty.vesk", typeid(ValueError),
       "grid-left-empty.vesk: manifest.json: chunks/t000_y000_x000.veskc: its \"bounds\" of 'x' [4, 8) are not the "
       "cell [0, 8) that its \"id\" [0, 0, 0] names in \"chunk_grid\", which leaves 'x' out (one cell)"},
      {"fuzz_container/grid-not-regular.vesk", typeid(ValueError),
       "grid-not-regular.vesk: manifest.json: \"chunk_grid\" \"x\" \"regular\" holds false; the format has regular "
       "grids only"},
      {"fuzz_container/members-exchanged.vesk", typeid(ValueError),
       "members-exchanged.vesk: manifest.json: chunks/t000_y000_x001.veskc: the member's name is that of the chunk "
       "[0, 0, 1], not of its entry's \"id\" [0, 0, 0]"},
      {"fuzz_container/overlap-as-text.vesk", typeid(ValueError),
       "overlap-as-text.vesk: manifest.json: \"overlap\" holds \"0\"; the format needs a whole number here"},
  };
  std::set<std::string> covered = kReadable;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    covered.insert(c.file);
    testing::internal::CaptureStdout();
    try {
      read_file(kFuzz / "regressions" / c.file);
      ADD_FAILURE() << "read without an error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::type_index(typeid(e)) == c.type) << "another error class: " << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.fragment));
    }
    testing::internal::GetCapturedStdout();
  }
  // Each file has its outcome here: a new finding needs its row.
  for (const auto& e : fs::recursive_directory_iterator(kFuzz / "regressions")) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().lexically_relative(kFuzz / "regressions").generic_string();
    EXPECT_TRUE(covered.contains(name)) << name << " has no expected outcome";
  }
}

// One flipped bit inside frame 4's residual value stream of a seed: the
// stream is decoded lazily, so the chunk loads, every other frame reads
// exactly as the seed's, and frame 4 reports its damage instead of giving
// uncorrected values.
TEST(RegressionFiles, DamagedValueStreamFailsOnlyItsFrame) {
  testing::internal::CaptureStdout();
  LoadedInput seed(kFuzz / "corpus" / "fuzz_chunk" / "sample-rectified-0");
  LoadedInput flipped(kFuzz / "regressions" / kFlippedResidual);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(flipped.in.T, 5);
  ASSERT_TRUE(flipped.reader.has_residuals());
  int corrected_frames = 0;
  for (std::int64_t t = 0; t < flipped.in.T; ++t) {
    SCOPED_TRACE(t);
    const NDArray<float> plain = flipped.reader.reconstruct_single_frame(t, {.add_residuals = false});
    EXPECT_EQ(bits_of(plain), bits_of(seed.reader.reconstruct_single_frame(t, {.add_residuals = false})));
    if (t == 4) {
      try {
        (void)flipped.reader.reconstruct_single_frame(t);
        ADD_FAILURE() << "frame 4 read without its residuals";
      } catch (const DecompressionError& e) {
        EXPECT_THAT(e.what(), HasSubstr("residual frame 4: value stream is damaged: "));
      }
    } else {
      const NDArray<float> corrected = flipped.reader.reconstruct_single_frame(t);
      EXPECT_EQ(bits_of(corrected), bits_of(seed.reader.reconstruct_single_frame(t)));
      if (bits_of(corrected) != bits_of(plain)) ++corrected_frames;
    }
  }
  // The undamaged outlier frames are applied.
  EXPECT_GT(corrected_frames, 0);
}

// Two containers of the same two-chunk seed as an older library-road
// writer could store them: one band record for the 2 bands of "shape", a
// "dtype" naming no element type. Nothing decodes by either: they read as
// the seed, every band answered, a band past the records named as a band
// without one.
TEST(RegressionFiles, BandRecordsAndTypeNamesOlderWritersStoredRead) {
  const fs::path dir = kFuzz / "regressions" / "fuzz_container";
  testing::internal::CaptureStdout();
  VESKDataset one_record(dir / "band-records-1-for-2-bands.vesk", {.mode = "native_cpu"});
  VESKDataset odd_type(dir / "dtype-naming-no-type.vesk", {.mode = "native_cpu"});
  const NDArray<float> a = one_record.read(1), b = odd_type.read(1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(odd_type.meta().dtype, "float24");
  EXPECT_EQ(one_record.n_bands(), 2);
  EXPECT_EQ(one_record.band_names(), (std::vector<std::string>{"b0", "B2"}));
  EXPECT_EQ(odd_type.band_names(), (std::vector<std::string>{"b0", "b1"}));
  ASSERT_EQ(a.shape(), (Shape{6, 8, 2}));
  EXPECT_EQ(bits_of(a), bits_of(b));
}

}  // namespace
}  // namespace vesk
