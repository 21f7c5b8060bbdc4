// Loading: the container road, the chunk road with prefetched sections and
// prepared weights, normalised frame times, the normalisation mode, residual
// failures, a clean start for every chunk, hostile weight payloads, and the
// WGPU devices (own decoder, fall-back, shared pool) with their memory
// estimates.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mask_residual_builders.hpp"
#include "support/fake_runtime.hpp"
#include "support/temp_dir.hpp"
#include "test_reader_fixture.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/container_check.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/utils/compression.hpp"

using namespace vesk;
using namespace vesk::test;
using namespace vesk::reader_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename E, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected an exception";
  return {};
}

std::int64_t weight_count(const TrainedChunk& chunk) { return static_cast<std::int64_t>(chunk.weights.size()); }

// Frame 0 of a fresh CPU reader of the same chunk: what every other road must return.
NDArray<float> cpu_frame(const TrainedChunk& chunk, int bits = 16) {
  VESKReader r("native_cpu");
  r.load_chunk_bytes(chunk_blob(chunk, bits), legacy_meta(chunk));
  return r.reconstruct_single_frame(0);
}

void expect_same(const NDArray<float>& a, const NDArray<float>& b) {
  ASSERT_EQ(a.shape(), b.shape());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5f) << i;
}

}  // namespace

// ---------------------------------------------------------------------------
// Container road
// ---------------------------------------------------------------------------

TEST(ReaderLoad, ContainerRoad) {
  TempDir dir;
  const TrainedChunk& chunk = pixel_chunk();
  const fs::path path = write_one_chunk_container(dir / "one.vesk", chunk, 16);
  VESKReader r("native_cpu");
  testing::internal::CaptureStdout();
  r.load(path);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), ::testing::Not(HasSubstr("chunks;")));
  ASSERT_TRUE(r.has_model());
  const Json& dm = *r.dataset_meta();
  EXPECT_EQ(dm["shape"], Json::array({6, 12, 16, 2}));
  ASSERT_EQ(dm["t_norms"].size(), 6u);
  for (std::size_t t = 0; t < 6; ++t) EXPECT_NEAR(dm["t_norms"][t].get<double>(), t / 5.0, 1e-12);
  EXPECT_EQ(dm["norm_mode"], 3);
  EXPECT_EQ(dm["transform"], Json::array({10.0, 0.0, 500000.0, 0.0, -10.0, 4200000.0}));
  // The reader's configuration gains spatial_dims; the stored one does not.
  EXPECT_EQ((*r.model_config())["spatial_dims"], 2);
  EXPECT_FALSE(chunk.model_config.contains("spatial_dims"));
  EXPECT_EQ(r.quant_mode(), "int16_per_tensor_f16dec");
  EXPECT_FALSE(r.w_f32().has_value());
  EXPECT_EQ(r.device(), "cpu");
  EXPECT_EQ(r.estimated_resident_bytes(), 4 * weight_count(chunk));
  const NDArray<float> before = r.reconstruct_single_frame(0);

  // The file is not held: it can go away; a failing load before the chunk
  // road leaves the loaded chunk alone.
  fs::remove(path);
  EXPECT_EQ(message_of<FileNotFoundError>([&] { r.load(path); }), "Model file not found: " + path.string());
  expect_same(r.reconstruct_single_frame(0), before);

  // A chunk blob is no container; its bytes load through the chunk road.
  const Bytes blob = chunk_blob(chunk, 16);
  const fs::path blob_path = dir / "c.veskc";
  std::ofstream(blob_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  EXPECT_ANY_THROW(r.load(blob_path));
  VESKReader b("native_cpu");
  b.load_chunk_bytes(blob, legacy_meta(chunk));
  expect_same(b.reconstruct_single_frame(0), before);
}

TEST(ReaderLoad, OnlyTheFirstManifestChunkIsRead) {
  TempDir dir;
  const TrainedChunk& chunk = pixel_chunk();
  const Bytes blob = chunk_blob(chunk, 16);
  Meta meta = container_meta(chunk);
  meta.shape[2] = 3 * chunk.setup.W;
  Manifest manifest = container_manifest(chunk, static_cast<std::int64_t>(blob.size()));
  manifest.chunk_grid[2].second.n = 3;
  std::vector<NamedBytes> members;
  // Listed first in the manifest although its name sorts last; the other two
  // are not even chunk blobs, so reading them would fail the load.
  for (int i : {2, 0, 1}) {
    const std::string file = encode_chunk_filename({0, 0, i}, {"time", "y", "x"});
    members.emplace_back(file, i == 2 ? blob : Bytes{'n', 'o', 'p', 'e'});
    // Sizes as the members hold them: an opening refuses a manifest that disagrees.
    ChunkEntry e = chunk_entry(chunk, static_cast<std::int64_t>(members.back().second.size()));
    e.id = {0, 0, i};
    e.file = file;
    e.bounds[2].second = {i * chunk.setup.W, (i + 1) * chunk.setup.W};
    if (i == 2) {
      manifest.chunks = {e};
    } else {
      manifest.chunks.push_back(e);
    }
  }
  const fs::path path = write_container(dir / "three.vesk", meta, manifest, members);
  VESKReader r("native_cpu");
  // Never a silent part of the cube: the load names the chunk it took.
  testing::internal::CaptureStdout();
  r.load(path);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("Note: " + path.string() + " holds 3 chunks; VESKReader::load reads only the first, " +
                        "chunks/t0000_y0000_x0002.veskc (time 0..6, y 0..12, x 32..48); vesk::open reads the whole " +
                        "cube\n"));
  const Json& dm = *r.dataset_meta();
  EXPECT_EQ(dm["shape"], Json::array({6, 12, 16, 2}));
  // Its geotransform starts at the chunk's first column.
  EXPECT_EQ(dm["transform"][2], 500000.0 + 10.0 * 2 * chunk.setup.W);

  manifest.chunks.clear();
  const fs::path empty = write_container(dir / "empty.vesk", meta, manifest, {});
  EXPECT_EQ(message_of<ValueError>([&] { r.load(empty); }), empty.string() + ": container has no chunks");
}

// ---------------------------------------------------------------------------
// Chunk road
// ---------------------------------------------------------------------------

TEST(ReaderLoad, PrefetchedSectionsAndPreparedWeights) {
  const TrainedChunk& chunk = pixel_chunk();
  const NDArray<float> want = cpu_frame(chunk);
  ChunkSections sections = read_chunk_bytes(chunk_blob(chunk, 16));

  VESKReader a("native_cpu");
  a.load_chunk_bytes({}, legacy_meta(chunk), {.prefetched_sections = &sections});  // the blob is never read
  expect_same(a.reconstruct_single_frame(0), want);

  // With prepared weights the weights section is never decompressed.
  const Payload p = weights_payload(chunk, 16);
  auto raw = std::make_shared<const Bytes>(p.raw);
  auto flat = std::make_shared<const NDArray<float>>(VESKReader::decode_weights_from_raw(p.raw, p.q_info.to_dict()));
  sections.weights_bytes = {1, 2, 3};
  VESKReader b("native_cpu");
  b.load_chunk_bytes({}, legacy_meta(chunk),
                     {.prefetched_sections = &sections, .prepared_weights = PreparedWeights{raw, flat}});
  expect_same(b.reconstruct_single_frame(0), want);
  EXPECT_EQ(b.estimated_resident_bytes(), 4 * weight_count(chunk));

  // Prepared weights that do not fit the configuration.
  auto short_flat = std::make_shared<const NDArray<float>>(Shape{10});
  EXPECT_THAT(message_of<ValueError>([&] {
                b.load_chunk_bytes(
                    {}, legacy_meta(chunk),
                    {.prefetched_sections = &sections, .prepared_weights = PreparedWeights{raw, short_flat}});
              }),
              HasSubstr("holds 10 weights"));
  EXPECT_FALSE(b.has_model());
}

TEST(ReaderLoad, NormalisedFrameTimes) {
  const TrainedChunk& chunk = pixel_chunk();
  const Bytes blob = chunk_blob(chunk, 16);
  VESKReader r("native_cpu");

  // Stored t_norms are kept as they are.
  Json meta = legacy_meta(chunk);
  meta["t_norms"] = Json::array({0.0, 0.1, 0.2, 0.3, 0.4, 0.9});
  r.load_chunk_bytes(blob, meta);
  EXPECT_EQ((*r.dataset_meta())["t_norms"], meta["t_norms"]);

  // Every stored date form, with and without "Z".
  meta = legacy_meta(chunk);
  meta["global_start_date"] = "2024-01-01";
  meta["global_end_date"] = "2024-01-05T00:00:00Z";
  meta["timestamps"] = Json::array({"2024-01-01 00:00:00", "2024-01-02T00:00:00", "2024-01-03T00:00:00Z", "2024-01-04",
                                    "2024-01-05 00:00:00", "2024-01-05T00:00:00+00:00"});
  r.load_chunk_bytes(blob, meta);
  EXPECT_EQ((*r.dataset_meta())["t_norms"], Json::array({0.0, 0.25, 0.5, 0.75, 1.0, 1.0}));

  // No range: the frames sit between the default bounds the compressor
  // normalised against when it had no dates, and the reader says so.
  meta = legacy_meta(chunk);
  meta.erase("global_start_date");
  meta["global_end_date"] = nullptr;
  testing::internal::CaptureStdout();
  r.load_chunk_bytes(blob, meta);
  const std::string note = testing::internal::GetCapturedStdout();
  EXPECT_THAT(note, HasSubstr("Note: the container stores no global dates"));
  Json placed = Json::array();
  for (const Json& ts : meta["timestamps"]) placed.push_back(normalize_time(DateTime::fromisoformat(ts.get<std::string>())));
  EXPECT_EQ((*r.dataset_meta())["t_norms"], placed);

  // No times at all: one warning, no t_norms, the chunk still loads; queries
  // that need the times say which key is missing.
  meta = legacy_meta(chunk);
  meta.erase("timestamps");
  testing::internal::CaptureStdout();
  r.load_chunk_bytes(blob, meta);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Warning: Failed to reconstruct t_norms dynamically: "));
  EXPECT_FALSE(r.dataset_meta()->contains("t_norms"));
  EXPECT_TRUE(r.has_model());
  EXPECT_THROW(r.reconstruct_pixel_series(0, 0), KeyError);
  // A time given directly needs no stored times for the evaluation itself.
  EXPECT_THROW(r.reconstruct_window({.height = 1, .width = 1, .t_norm = 0.5}), KeyError);

  meta = legacy_meta(chunk);
  meta["timestamps"] = Json::array();
  r.load_chunk_bytes(blob, meta);
  EXPECT_EQ((*r.dataset_meta())["t_norms"], Json::array());
}

TEST(ReaderLoad, MissingNormModeIsReadAsThreeAndSaidSo) {
  const TrainedChunk& chunk = pixel_chunk();
  Json meta = legacy_meta(chunk);
  meta.erase("norm_mode");
  VESKReader r("native_cpu");
  testing::internal::CaptureStdout();
  r.load_chunk_bytes(chunk_blob(chunk, 16), meta);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("no norm_mode"));
  EXPECT_EQ((*r.dataset_meta())["norm_mode"], 3);
  expect_same(r.reconstruct_single_frame(0), cpu_frame(chunk));

  // The same through a container whose chunk stores no norm_mode.
  TempDir dir;
  const Payload p = weights_payload(chunk, 16);
  const Bytes blob = write_chunk_bytes(chunk_meta(chunk, p.q_info, Json::object()), fast_compress(p.raw), {});
  const Manifest manifest = container_manifest(chunk, static_cast<std::int64_t>(blob.size()));
  const fs::path path =
      write_container(dir / "old.vesk", container_meta(chunk), manifest, {{manifest.chunks[0].file, blob}});
  testing::internal::CaptureStdout();
  r.load(path);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("stores no norm_mode; reading it as 3"));
  expect_same(r.reconstruct_single_frame(0), cpu_frame(chunk));

  // Extras decide spatial_dims when the configuration has none.
  const Bytes dims3 = write_chunk_bytes(chunk_meta(chunk, p.q_info, Json{{"norm_mode", 3}, {"spatial_dims", 3}}),
                                        fast_compress(p.raw), {});
  EXPECT_THAT(message_of<NativeCapabilityError>([&] { r.load_chunk_bytes(dims3, legacy_meta(chunk)); }),
              HasSubstr("spatial_dims=3"));
}

TEST(ReaderLoad, ResidualsThatCannotBeReadFailTheLoad) {
  const TrainedChunk& chunk = pixel_chunk();
  const Payload p = weights_payload(chunk, 16);
  ChunkMeta cm = chunk_meta(chunk, p.q_info);
  cm.has_residuals = true;
  const Bytes blob = write_chunk_bytes(cm, fast_compress(p.raw), {}, {});
  VESKReader r("native_cpu");
  testing::internal::CaptureStdout();
  const std::string msg =
      message_of<DecompressionError>([&] { r.load_chunk_bytes(blob, legacy_meta(chunk)); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(msg, "Failed to load residuals: Residual payload is missing");
  // No decoder answers without the correction the chunk promises.
  EXPECT_FALSE(r.has_model());
  EXPECT_FALSE(r.has_residuals());
}

TEST(ReaderLoad, EveryChunkStartsClean) {
  // One reader, two chunks of different geometry, one after the other: the
  // second answers exactly like a fresh reader of it.
  VESKReader r("native_cpu");
  r.load_chunk_bytes(chunk_blob(pixel_chunk(), 16), legacy_meta(pixel_chunk()));
  (void)r.reconstruct_pixel_series(3, 3);
  const TrainedChunk& block = block_chunk();
  r.load_chunk_bytes(chunk_blob(block, 8), legacy_meta(block));
  EXPECT_EQ((*r.model_config())["block_size"], Json::array({2, 2}));
  EXPECT_EQ(r.quant_mode(), "int8_per_tensor_f16dec");
  expect_same(r.reconstruct_single_frame(0), cpu_frame(block, 8));
}

TEST(ReaderLoad, HostileWeightPayloads) {
  const TrainedChunk& chunk = pixel_chunk();
  const std::int64_t n = weight_count(chunk);
  const Payload f16 = weights_payload(chunk, 32);
  const Payload i16 = weights_payload(chunk, 16);
  auto blob_of = [&](const QuantizationInfo& q, const Bytes& weights_section) {
    return write_chunk_bytes(chunk_meta(chunk, q), weights_section, {});
  };
  // One byte per weight leaves room under the cap for a weight too many.
  QuantizationInfo int8{.mode = "int8", .scale = 100.0};
  const Bytes one_more(static_cast<std::size_t>(n) + 1, 3);
  Bytes one_less(f16.raw.begin(), f16.raw.end() - 2);
  Bytes twice = f16.raw;
  twice.insert(twice.end(), f16.raw.begin(), f16.raw.end());
  QuantizationInfo wrong_sizes = i16.q_info;
  (*wrong_sizes.sizes)[0] += 1;
  Bytes truncated = blob_of(f16.q_info, fast_compress(f16.raw));
  truncated.resize(truncated.size() - 5);

  struct Case {
    const char* name;
    Bytes blob;
    std::function<void(const std::function<void()>&)> expect;
  };
  auto value_error = [](const char* text) {
    return [text](const std::function<void()>& f) { EXPECT_THAT(message_of<ValueError>(f), HasSubstr(text)); };
  };
  auto decompression_error = [](const char* text) {
    return [text](const std::function<void()>& f) { EXPECT_THAT(message_of<DecompressionError>(f), HasSubstr(text)); };
  };
  const std::vector<Case> cases = {
      {"one weight too many (within the cap)", blob_of(int8, fast_compress(one_more)),
       value_error("but the model configuration has")},
      {"one weight too few", blob_of(f16.q_info, fast_compress(one_less)),
       value_error("but the model configuration has")},
      {"frame larger than the configuration allows", blob_of(f16.q_info, fast_compress(twice)),
       decompression_error("more than the limit")},
      {"grid sizes that disagree with the payload", blob_of(wrong_sizes, fast_compress(i16.raw)),
       value_error("per_tensor_f16dec size mismatch")},
      {"weights section that is no zstd frame", blob_of(f16.q_info, Bytes(64, 7)), decompression_error("zstd")},
      {"truncated blob", truncated, value_error("chunk blob truncated")},
      {"enlarged configuration and a frame of zeros far beyond its bytes",
       [&] {
         ChunkMeta cm = chunk_meta(chunk, f16.q_info);
         cm.model_config["xy_hash_size"] = 30;
         cm.model_config["xy_n_levels"] = 40;
         cm.model_config["xy_features_per_level"] = 64;
         return write_chunk_bytes(cm, fast_compress(Bytes(std::size_t{8} << 20, 0)), {});
       }(),
       decompression_error("more than the limit")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VESKReader r("native_cpu");
    c.expect([&] { r.load_chunk_bytes(c.blob, legacy_meta(chunk)); });
    EXPECT_FALSE(r.has_model());
  }
}

// A container's first chunk that the chunk road refuses is refused on the
// container road with the same error, named by its member as `vesklib
// validate` and vesk::open name it; its kind is kept.
TEST(ReaderLoad, TheContainerRoadNamesTheMemberOfAFaultyChunkAndKeepsTheErrorKind) {
  TempDir dir;
  const TrainedChunk& chunk = pixel_chunk();
  const Payload p = weights_payload(chunk, 16);
  Bytes truncated = chunk_blob(chunk, 16);
  truncated.resize(truncated.size() / 2);
  ChunkMeta rect = chunk_meta(chunk, p.q_info);
  rect.has_residuals = true;
  struct Case {
    const char* name;
    Bytes blob;
    const char* kind;
  };
  const Case cases[] = {
      {"blob cut in its weights", truncated, "value"},
      {"weights section that is no zstd frame", write_chunk_bytes(chunk_meta(chunk, p.q_info), Bytes(64, 7), {}),
       "decompression"},
      {"a layout the runtime cannot run",
       write_chunk_bytes(chunk_meta(chunk, p.q_info, Json{{"norm_mode", 3}, {"spatial_dims", 3}}),
                         fast_compress(p.raw), {}),
       "capability"},
      {"declared residuals missing", write_chunk_bytes(rect, fast_compress(p.raw), {}, {}), "decompression"},
  };
  // The message of `f`'s error, which must be of `kind`.
  const auto message = [](const char* kind, const std::function<void()>& f) {
    const std::string k = kind;
    testing::internal::CaptureStdout();
    std::string text;
    if (k == "value") text = message_of<ValueError>(f);
    if (k == "decompression") text = message_of<DecompressionError>(f);
    if (k == "capability") text = message_of<NativeCapabilityError>(f);
    testing::internal::GetCapturedStdout();
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Manifest m = container_manifest(chunk, static_cast<std::int64_t>(c.blob.size()));
    const fs::path path = write_container(dir / "faulty.vesk", container_meta(chunk), m, {{m.chunks[0].file, c.blob}});
    const std::string chunk_road =
        message(c.kind, [&] { VESKReader("native_cpu").load_chunk_bytes(c.blob, legacy_meta(chunk)); });
    ASSERT_FALSE(chunk_road.empty());
    EXPECT_EQ(message(c.kind, [&] { VESKReader("native_cpu").load(path); }),
              "chunks/t0000_y0000_x0000.veskc: " + chunk_road);
  }
}

// The full check behind `vesklib validate` loads every chunk as a reader
// does, so what it passes loads; what a reader refuses it refuses, naming the
// chunk member.
TEST(ContainerCheck, PassesWhatLoadsAndNamesTheChunkOfAFault) {
  TempDir dir;
  const TrainedChunk& chunk = pixel_chunk();
  const auto good = write_one_chunk_container(dir.path() / "good.vesk", chunk);
  testing::internal::CaptureStdout();
  const ContainerCheck ok = check_container(Container(good));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ok.loaded, std::vector<std::string>{"chunks/t0000_y0000_x0000.veskc"});
  EXPECT_TRUE(ok.unlisted.empty());

  const Payload p = weights_payload(chunk, 32);
  auto write = [&](const char* name, const Bytes& blob, std::int64_t rows) {
    Manifest m = container_manifest(chunk, static_cast<std::int64_t>(blob.size()));
    m.chunks[0].bounds[1].second = {0, rows};
    return write_container(dir.path() / name, container_meta(chunk), m, {{m.chunks[0].file, blob}});
  };
  Bytes short_weights(p.raw.begin(), p.raw.end() - 2);
  ChunkMeta rect = chunk_meta(chunk, p.q_info);
  rect.has_residuals = true;
  struct Case {
    const char* name;
    std::filesystem::path file;
    const char* message;
  };
  const Case cases[] = {
      {"bounds past the cube", write("rows.vesk", chunk_blob(chunk, 32), chunk.setup.H + 1), "do not lie inside"},
      {"a weight missing", write("short.vesk", write_chunk_bytes(chunk_meta(chunk, p.q_info), fast_compress(short_weights), {}), chunk.setup.H),
       "but the model configuration has"},
      {"declared residuals missing", write("rect.vesk", write_chunk_bytes(rect, fast_compress(p.raw), {}, {}), chunk.setup.H),
       "Failed to load residuals: Residual payload is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    const std::string msg = message_of<ValueError>([&] { check_container(Container(c.file)); });
    testing::internal::GetCapturedStdout();
    EXPECT_THAT(msg, StartsWith("chunks/t0000_y0000_x0000.veskc: "));
    EXPECT_THAT(msg, HasSubstr(c.message));
  }

  // The manifest's overlap widens a chunk's core to the extent its model and
  // residual track cover: a rectified chunk one row taller than its core (the
  // first of two rows of chunks, the second left out) is valid with an
  // overlap of one row, as a dataset reads it.
  const CubeSetup& s = chunk.setup;
  rect.residual_info = ResidualInfo{.outlier_count = 1};
  const Bytes rect_blob = write_chunk_bytes(rect, fast_compress(p.raw), {}, residual_blob(s.T, s.H, s.W, s.C, {{5, 0.5f}}));
  Meta two_rows = container_meta(chunk);
  two_rows.shape[1] = 2 * (s.H - 1);
  for (const std::int64_t overlap : {1, -1}) {
    SCOPED_TRACE(overlap);
    Manifest m = container_manifest(chunk, static_cast<std::int64_t>(rect_blob.size()));
    m.chunk_grid[1].second = {.n = 2, .size = s.H - 1};
    m.chunks[0].bounds[1].second = {0, s.H - 1};
    m.overlap = overlap;
    const auto file = write_container(dir.path() / "overlap.vesk", two_rows, m, {{m.chunks[0].file, rect_blob}});
    testing::internal::CaptureStdout();
    if (overlap > 0) {
      EXPECT_EQ(check_container(Container(file)).loaded, std::vector<std::string>{"chunks/t0000_y0000_x0000.veskc"});
    } else {
      EXPECT_EQ(message_of<ValueError>([&] { check_container(Container(file)); }), "manifest overlap must be >= 0, got -1");
    }
    testing::internal::GetCapturedStdout();
  }
}

// ---------------------------------------------------------------------------
// WGPU devices and memory estimates
// ---------------------------------------------------------------------------

TEST(ReaderDevices, WgpuOwnDecoderFallbackAndEstimates) {
  RuntimeRegistryGuard guard;
  const TrainedChunk& chunk = pixel_chunk();
  const Bytes blob = chunk_blob(chunk, 16);
  const NDArray<float> want = cpu_frame(chunk);
  const std::int64_t w = 4 * weight_count(chunk);
  const auto raw_len = static_cast<std::int64_t>(weights_payload(chunk, 16).raw.size());

  // No WGPU runtime at all: the decoder moves to the CPU and the reader says
  // so; the packed payload is kept next to the weights it stands for.
  {
    VESKReader r("native_wgpu");
    r.load_chunk_bytes(blob, legacy_meta(chunk));
    EXPECT_EQ(r.device(), "cpu");
    EXPECT_EQ(r.estimated_resident_bytes(), raw_len + w);
    expect_same(r.reconstruct_single_frame(0), want);
    VESKReader f("native_wgpu", {.gpu_quantized_upload = false});
    f.load_chunk_bytes(blob, legacy_meta(chunk));
    EXPECT_EQ(f.device(), "cpu");
    EXPECT_EQ(f.estimated_resident_bytes(), w);
  }

  auto script = std::make_shared<FakeDecoderScript>();
  script->unpack = FakeDecoderScript::Unpack::accept;
  register_fake_decoder("wgpu", script);
  {
    // Packed upload: the payload and the weights it stands for.
    VESKReader r("native_wgpu");
    r.load_chunk_bytes(blob, legacy_meta(chunk));
    EXPECT_EQ(r.device(), "wgpu");
    EXPECT_EQ(script->unpack_loads.load(), 1);
    EXPECT_EQ(r.estimated_resident_bytes(), raw_len + w);
    expect_same(r.reconstruct_single_frame(0), want);
    EXPECT_EQ(r.device(), "wgpu");
    // A decode that fails on the device is answered by the CPU, for good.
    script->fail_forward = 1;
    expect_same(r.reconstruct_single_frame(0), want);
    EXPECT_EQ(r.device(), "cpu");
  }
  {
    // Without packing: the float32 vector, counted twice on a WGPU decoder.
    VESKReader r("native_wgpu", {.gpu_quantized_upload = false});
    r.load_chunk_bytes(blob, legacy_meta(chunk));
    EXPECT_EQ(r.device(), "wgpu");
    EXPECT_EQ(r.estimated_resident_bytes(), 2 * w);
    const std::int64_t rc[2] = {2, 5};
    const NDArray<float> s = r.reconstruct_point_series(rc, rc);
    EXPECT_EQ(s.shape(), (Shape{2, 6, 2}));
  }
}

TEST(ReaderDevices, SharedPoolReloadsEvictedChunks) {
  RuntimeRegistryGuard guard;
  auto script = std::make_shared<FakeDecoderScript>();
  register_fake_decoder("wgpu", script);
  auto pool = std::make_shared<NativeWgpuDecoderPool>(1);

  const TrainedChunk& a = pixel_chunk();
  const TrainedChunk& b = block_chunk();
  VESKReader ra("native_wgpu", {.decoder_pool = pool});
  VESKReader rb("native_wgpu", {.decoder_pool = pool, .gpu_quantized_upload = false});
  ra.load_chunk_bytes(chunk_blob(a, 16), legacy_meta(a));
  rb.load_chunk_bytes(chunk_blob(b, 8), legacy_meta(b));
  // Only the still-quantised payload stays on the host.
  EXPECT_EQ(ra.estimated_resident_bytes(), static_cast<std::int64_t>(weights_payload(a, 16).raw.size()));
  EXPECT_EQ(rb.estimated_resident_bytes(), static_cast<std::int64_t>(weights_payload(b, 8).raw.size()));
  EXPECT_EQ(ra.device(), "wgpu");

  const NDArray<float> want_a = cpu_frame(a);
  const NDArray<float> want_b = cpu_frame(b, 8);
  // One slot for two chunks: every switch evicts the other chunk, which is
  // uploaded again from its reader's payload.
  for (int round = 0; round < 2; ++round) {
    expect_same(ra.reconstruct_single_frame(0), want_a);
    expect_same(rb.reconstruct_single_frame(0), want_b);
  }
  const PoolCacheInfo info = pool->cache_info();
  EXPECT_GE(info.evictions, 3);
  EXPECT_EQ(ra.device(), "wgpu");
  EXPECT_EQ(rb.device(), "wgpu");
}

// A file that records no range is placed on the range its writer trained
// over, the writer told by what it alone records; a coincidence of the time
// axis or of the band records alone places nothing. The basis says how.
TEST(ContainerTimeRange, AFileWithoutARangeIsPlacedByWhatItsWriterAloneRecords) {
  std::vector<DateTime> year;
  append_year_file_dates(2024, year);
  const std::vector<DateTime> hours = {DateTime(2020, 2, 27, 6), DateTime(2020, 2, 28, 6), DateTime(2020, 2, 29, 6)};
  const auto meta_of = [](const std::vector<DateTime>& stamps, std::vector<BandInfo> bands, bool dates_only) {
    Meta m;
    m.shape = {static_cast<std::int64_t>(stamps.size()), 2, 2, static_cast<std::int64_t>(bands.size())};
    m.bands = std::move(bands);
    TimeInfo t;
    t.values.emplace();
    for (const DateTime& d : stamps) t.values->push_back(d.isoformat() + "Z");
    t.dates_only = dates_only;
    m.time = t;
    return m;
  };
  const auto chunk_of = [](const char* mode) {
    ChunkMeta c;
    c.model_config = Json{{"type", "VESKNetwork"}, {"train_mode", mode}};
    return c;
  };
  const BandInfo plain{.name = "B1"};
  const BandInfo named{.name = "blue"};
  const BandInfo labelled{.name = "B1", .unit = "K"};
  const BandInfo ranged{.name = "B1", .valid_range = std::vector<double>{250.0, 500.0}};
  const ChunkMeta cuda = chunk_of("tcnn_cuda"), native = chunk_of("native_cpu");
  struct Case {
    const char* name;
    Meta meta;
    const ChunkMeta* chunk;
    bool own;  // first to last frame, else the default range
    const char* basis;
  };
  const Case cases[] = {
      {"year_files", meta_of(year, {plain}, false), &native, true, "year-file loaders"},
      {"year_file_pair", meta_of(year, {plain, BandInfo{.name = "B2"}}, false), &native, true, "year-file loaders"},
      {"year_files_on_cuda", meta_of(year, {plain}, false), &cuda, true, "year-file loaders"},
      {"folder_of_named_bands_on_the_axis", meta_of(year, {named}, false), &native, false, "default range"},
      {"folder_of_labelled_bands_on_the_axis", meta_of(year, {labelled}, false), &native, false, "default range"},
      {"day_only_folder_on_the_axis", meta_of(year, {plain}, true), &native, false, "default range"},
      {"folder_of_three_bands_on_the_axis",
       meta_of(year, {plain, BandInfo{.name = "B2"}, BandInfo{.name = "B3"}}, false), &native, false, "default range"},
      {"cuda_zarr", meta_of(hours, {ranged}, false), &cuda, true, "\"tcnn_cuda\""},
      {"library_road_given_a_valid_range", meta_of(hours, {ranged}, false), &native, false, "default range"},
      {"cuda_folder", meta_of(hours, {plain}, false), &cuda, false, "default range"},
      {"cuda_day_only_folder_given_a_valid_range", meta_of(hours, {ranged}, true), &cuda, false, "default range"},
      {"valid_range_without_the_chunk", meta_of(hours, {ranged}, false), nullptr, false, "default range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string basis;
    const auto range = container_time_range(c.meta, c.chunk, &basis);
    ASSERT_TRUE(range.has_value());
    const std::vector<DateTime>& stamps = c.meta.shape[0] == 73 ? year : hours;
    EXPECT_EQ(range->first, c.own ? stamps.front() : default_start());
    EXPECT_EQ(range->second, c.own ? stamps.back() : default_end());
    EXPECT_THAT(basis, HasSubstr(c.basis));
    // A recorded range is the range, whoever wrote it.
    Meta recorded = c.meta;
    recorded.time->global_start = "2019-05-01T00:00:00Z";
    recorded.time->global_end = "2026-05-01T00:00:00Z";
    EXPECT_EQ(container_time_range(recorded, c.chunk),
              std::make_pair(DateTime(2019, 5, 1), DateTime(2026, 5, 1)));
  }
}
