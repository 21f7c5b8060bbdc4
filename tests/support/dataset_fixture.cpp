/*
 * Builds small containers for tests, with every chunk holding a network really trained on a smooth
 * synthetic field. A spec is cut into chunks along time, y and x; each chunk is widened by its
 * overlap, trained, and encoded with an optional mask and residuals. The result is kept in memory
 * and cached per spec, so tests that share a spec pay for training once per process. Writing to
 * disk is a separate step, which can swap or hide single chunks without touching the cached grid.
 */
#include "support/dataset_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <fstream>
#include <tuple>
#include <unistd.h>

#include "reader/mask_residual_builders.hpp"
#include "vesk/core/datetime.hpp"
#include "vesk/core/half.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/native/trainer.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk::dataset_test {

// Orders the cache in grid(). A field that changes what build() produces must be in this key, or
// two different specs would share one cached grid.
bool GridSpec::operator<(const GridSpec& o) const {
  auto key = [](const GridSpec& s) {
    return std::make_tuple(s.T, s.H, s.W, s.C, s.nt, s.ny, s.nx, s.overlap, s.t_overlap, s.masks, s.residuals, s.steps);
  };
  return key(*this) < key(o);
}

namespace {

// Takes indices of the whole grid, not of a chunk, so overlapping chunks learn the same value for
// a shared cell. The result lies between 0.5 - 0.3 = 0.2 and 0.5 + 0.3 + 0.15 = 0.95, inside the 0
// to 1 range that make_blob records. With one frame, max(1, T - 1) avoids a division by zero.
float field(const GridSpec& s, int t, int r, int c, int b) {
  const float x = (static_cast<float>(c) + 0.5f) / static_cast<float>(s.W);
  const float y = (static_cast<float>(r) + 0.5f) / static_cast<float>(s.H);
  const float tt = static_cast<float>(t) / static_cast<float>(std::max(1, s.T - 1));
  return 0.5f + 0.3f * std::sin(4.0f * x + 1.3f * static_cast<float>(b)) * std::cos(3.0f * y) + 0.15f * tt;
}

// Used twice in make_blob: the trainer gets it with norm_mode added, and the chunk metadata stores
// it as it is. Both must describe the same network, or the stored weights would not match their
// description.
Json config(int C) {
  Json c = Json::object();
  c["type"] = "VESKNetwork";
  c["n_bands"] = C;
  c["xy_hash_size"] = 8;
  c["xy_base_resolution"] = 4;
  c["xy_n_levels"] = 2;
  c["xy_per_level_scale"] = 2.0;
  c["xy_features_per_level"] = 2;
  c["t_hash_size"] = 6;
  c["t_base_resolution"] = 2;
  c["t_n_levels"] = 2;
  c["t_per_level_scale"] = 1.5;
  c["t_features_per_level"] = 2;
  c["spatial_scale"] = 1.0;
  c["decoder_hidden"] = 16;
  c["n_hidden_layers"] = 1;
  c["enable_deformation"] = false;
  c["disable_temporal"] = false;
  c["block_size"] = Json::array({1, 1});
  c["temporal_mode"] = "hash3d";
  return c;
}

std::string stamp(int t) {
  // Five days apart from 2024-01-01.
  return DateTime(2024, 1, 1).add_days(5 * t).isoformat();
}

// Low byte first whatever the host's byte order: 1.0 as a half is 0x3c00 and is stored as 00 3c.
void append_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The bounds are half-open and already widened by the overlap. chunk_no seeds the weights, the
// mask and the outliers, so chunks differ from each other but repeat from run to run.
std::vector<std::uint8_t> make_blob(const GridSpec& s, int chunk_no, AxisBounds tb, AxisBounds yb, AxisBounds xb) {
  const int t0 = static_cast<int>(tb[0]), r0 = static_cast<int>(yb[0]), c0 = static_cast<int>(xb[0]);
  const int Tc = static_cast<int>(tb[1] - tb[0]), Hc = static_cast<int>(yb[1] - yb[0]),
            Wc = static_cast<int>(xb[1] - xb[0]);
  std::vector<float> coords, targets;
  for (int t = 0; t < Tc; ++t)
    for (int r = 0; r < Hc; ++r)
      for (int c = 0; c < Wc; ++c) {
        // Coordinates are relative to the chunk, in the order x, y, t, while the target comes from
        // grid indices. Space uses cell centres and time runs from end to end: Wc = 4 gives 0.125,
        // 0.375, 0.625, 0.875 and Tc = 3 gives 0, 0.5, 1.
        coords.push_back((static_cast<float>(c) + 0.5f) / static_cast<float>(Wc));
        coords.push_back((static_cast<float>(r) + 0.5f) / static_cast<float>(Hc));
        coords.push_back(static_cast<float>(t) / static_cast<float>(std::max(1, Tc - 1)));
        for (int b = 0; b < s.C; ++b) targets.push_back(field(s, t0 + t, r0 + r, c0 + c, b));
      }
  Json cfg = config(s.C);
  cfg["norm_mode"] = 3;
  native::NativeTrainer trainer(json_dumps(cfg));
  // With a single thread the result does not depend on how threads are scheduled.
  trainer.set_thread_count(1);
  trainer.initialize_weights(100 + chunk_no);
  const std::size_t n = coords.size() / 3;
  const NDArray<float> X(Shape{n, 3}, coords);
  const NDArray<float> Y(Shape{n, static_cast<std::size_t>(s.C)}, targets);
  // Each step trains on all samples of the chunk; with steps = 0 the initial weights are stored.
  for (int step = 0; step < s.steps; ++step) trainer.train_step(X.view(), Y.view(), 1e-2);
  const NDArray<float> w = trainer.weights();
  std::vector<std::uint8_t> raw;
  for (float v : w) append_le16(raw, float_to_half_bits(v));

  ChunkMeta cm;
  cm.model_config = config(s.C);
  cm.quantization_info.mode = "float16";
  for (int b = 0; b < s.C; ++b) cm.train_data_range.push_back({0.0, 1.0});
  // The end is the last frame itself, not one past it: t0 = 2 and Tc = 3 give 2024-01-11 to
  // 2024-01-21.
  cm.train_time_range = TrainTimeRange{.start = stamp(t0), .end = stamp(t0 + Tc - 1), .n_frames = Tc};
  // Must equal the norm_mode given to the trainer above, since model_config does not carry it.
  cm.extras = Json{{"norm_mode", 3}};

  std::vector<std::uint8_t> mask, residuals;
  if (s.masks) {
    const NDArray<bool> vol = test::random_mask(static_cast<std::size_t>(Tc), static_cast<std::size_t>(Hc),
                                                static_cast<std::size_t>(Wc), 0.15, 7u + static_cast<unsigned>(chunk_no));
    mask = test::mask_section(vol, false);
  }
  if (s.residuals) {
    std::map<std::int64_t, float> outliers;
    std::mt19937 rng(31u + static_cast<unsigned>(chunk_no));
    const std::int64_t total = std::int64_t{Tc} * Hc * Wc * s.C;
    // One draw per 20 values, but at least 3: 200 values give 10 draws. A repeated index
    // overwrites the earlier one, so the count recorded below is taken from the map and not from
    // the number of draws.
    for (int k = 0; k < std::max<std::int64_t>(3, total / 20); ++k)
      outliers[static_cast<std::int64_t>(rng() % static_cast<unsigned>(total))] = 0.25f + 0.01f * static_cast<float>(k % 7);
    residuals = test::residual_blob(Tc, Hc, Wc, s.C, outliers);
    cm.has_residuals = true;
    cm.residual_info = ResidualInfo{.outlier_count = static_cast<std::int64_t>(outliers.size())};
  }
  // Mask and residuals are empty here when the spec switches them off.
  return write_chunk_bytes(cm, fast_compress(raw), mask, residuals);
}

Grid build(const GridSpec& s) {
  Grid g;
  g.spec = s;
  g.meta.shape = {s.T, s.H, s.W, s.C};
  g.meta.axes = {"time", "y", "x", "band"};
  g.meta.dtype = "float32";
  for (int b = 0; b < s.C; ++b) g.meta.bands.push_back(BandInfo{.name = "b" + std::to_string(b)});
  g.meta.crs = "EPSG:32633";
  g.meta.transform = Affine(10.0, 0.0, 500000.0, 0.0, -10.0, 4000000.0);
  TimeInfo ti;
  ti.values = std::vector<std::string>{};
  for (int t = 0; t < s.T; ++t) ti.values->push_back(stamp(t));
  ti.global_start = stamp(0);
  ti.global_end = stamp(s.T - 1);
  g.meta.time = ti;

  // As writers cut an axis: chunks of n / parts, the last one reaching the end.
  auto cuts = [](int n, int parts) {
    std::vector<AxisBounds> out;
    // The remainder goes to the last chunk: n = 10 in 3 parts gives 0-3, 3-6 and 6-10. parts must
    // be at least 1, and an n below parts would leave all but the last chunk empty.
    const std::int64_t size = n / parts;
    for (int k = 0; k < parts; ++k) out.push_back({size * k, k + 1 == parts ? std::int64_t{n} : size * (k + 1)});
    return out;
  };
  // The sizes use the same integer division as cuts(), so they give the regular chunk length,
  // which the last chunk may exceed.
  g.manifest.chunk_grid = {{"time", {.n = s.nt, .regular = true, .size = s.T / s.nt}},
                           {"y", {.n = s.ny, .regular = true, .size = s.H / s.ny}},
                           {"x", {.n = s.nx, .regular = true, .size = s.W / s.nx}}};
  g.manifest.overlap = s.overlap;
  g.manifest.t_overlap = s.t_overlap;
  int k = 0;
  for (std::size_t ti_ = 0; ti_ < cuts(s.T, s.nt).size(); ++ti_)
    for (std::size_t yi = 0; yi < cuts(s.H, s.ny).size(); ++yi)
      for (std::size_t xi = 0; xi < cuts(s.W, s.nx).size(); ++xi) {
        const AxisBounds tb = cuts(s.T, s.nt)[ti_], yb = cuts(s.H, s.ny)[yi], xb = cuts(s.W, s.nx)[xi];
        ChunkEntry e;
        e.id = {static_cast<std::int64_t>(ti_), static_cast<std::int64_t>(yi), static_cast<std::int64_t>(xi)};
        // The manifest records the bounds without overlap, although the blob is trained on the
        // widened ones below.
        e.bounds = {{"time", tb}, {"y", yb}, {"x", xb}};
        e.file = encode_chunk_filename(e.id, {"time", "y", "x"}, 3);
        // Widened on both sides but held inside the grid: with T = 10 and t_overlap = 1, 3-6
        // becomes 2-7 and 0-3 becomes 0-4.
        const AxisBounds et{std::max<std::int64_t>(0, tb[0] - s.t_overlap), std::min<std::int64_t>(s.T, tb[1] + s.t_overlap)};
        const AxisBounds ey{std::max<std::int64_t>(0, yb[0] - s.overlap), std::min<std::int64_t>(s.H, yb[1] + s.overlap)};
        const AxisBounds ex{std::max<std::int64_t>(0, xb[0] - s.overlap), std::min<std::int64_t>(s.W, xb[1] + s.overlap)};
        // Blobs and manifest entries are appended in the same order, and write_grid pairs them by
        // index.
        g.blobs.push_back(make_blob(s, k++, et, ey, ex));
        e.size_bytes = static_cast<std::int64_t>(g.blobs.back().size());
        g.manifest.chunks.push_back(e);
      }
  return g;
}

}  // namespace

// The lock is held during the build, so two threads asking for one spec do not both train it. The
// reference stays valid for later calls because a std::map does not move its elements and nothing
// is erased.
const Grid& grid(const GridSpec& spec) {
  static std::mutex m;
  static std::map<GridSpec, Grid> cache;
  std::lock_guard lock(m);
  auto it = cache.find(spec);
  if (it == cache.end()) it = cache.emplace(spec, build(spec)).first;
  return it->second;
}

// Entries in `replace` are looked up by chunk file name; a name that no chunk has is ignored. The
// container is first written whole, and `drop` is applied to the finished archive.
std::filesystem::path write_grid(const std::filesystem::path& path, const Grid& g,
                                 const std::vector<std::string>& drop,
                                 const std::map<std::string, std::vector<std::uint8_t>>& replace) {
  // The manifest states the sizes of the bytes stored instead: the damage
  // lies inside blobs as written, which a reader meets chunk by chunk (a
  // manifest size that disagrees refuses the whole container).
  Manifest m = g.manifest;
  std::vector<NamedBytes> chunks;
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    ChunkEntry& e = m.chunks[i];
    auto it = replace.find(e.file);
    chunks.emplace_back(e.file, it != replace.end() ? it->second : g.blobs[i]);
    e.size_bytes = static_cast<std::int64_t>(chunks.back().second.size());
  }
  write_container(path, g.meta, m, chunks);
  if (drop.empty()) return path;
  // A dropped member stays named by the manifest: its name in the archive is
  // changed in place (same length, so offsets and checksums stay valid).
  std::vector<std::uint8_t> zip;
  {
    std::ifstream f(path, std::ios::binary);
    zip.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  for (const std::string& name : drop) {
    std::string to = name;
    // Changing one character keeps the length, and the test for 'x' makes sure that the new name
    // differs. The name must not be empty.
    to.back() = to.back() == 'x' ? 'y' : 'x';
    // Both zip headers start with "PK" and then 3, 4 for a local header or 1, 2 for a central
    // directory entry. The member name follows the fixed part directly, hence the look back from
    // the match. Testing pos >= back first prevents a read before the start of the buffer.
    auto header_at = [&](std::ptrdiff_t pos, std::ptrdiff_t back, std::uint8_t kind) {
      return pos >= back && zip[static_cast<std::size_t>(pos - back)] == 'P' &&
             zip[static_cast<std::size_t>(pos - back + 1)] == 'K' && zip[static_cast<std::size_t>(pos - back + 2)] == kind;
    };
    for (auto it = zip.begin(); (it = std::search(it, zip.end(), name.begin(), name.end())) != zip.end(); ++it) {
      // Only the names in the local header (30 bytes before) and the central
      // directory (46 bytes before); the manifest's own text stays.
      const std::ptrdiff_t pos = it - zip.begin();
      // Both places are renamed, so the archive still agrees with itself and the chunk is merely
      // absent under the name in the manifest.
      if (header_at(pos, 30, 3) || header_at(pos, 46, 1)) std::copy(to.begin(), to.end(), it);
    }
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
  return path;
}

// The process id keeps test programs running side by side apart. Within one process a second call
// with the same name deletes what the first one held, and removing the directory at the end is
// left to the caller.
std::filesystem::path temp_dir(const std::string& name) {
  const auto p = std::filesystem::temp_directory_path() / ("vesk_dataset_test_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace vesk::dataset_test
