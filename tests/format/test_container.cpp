// The ".vesk" container: writing, reading, probing, extraction and packing,
// and damaged inputs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/deflated_members.hpp"
#include "support/sanitized.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void spit(const fs::path& p, const std::string& s) { spit(p, Bytes(s.begin(), s.end())); }

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Fixture {
  Meta meta;
  Manifest manifest;
  std::vector<NamedBytes> chunks;
  std::vector<NamedBytes> sidecars;
};

// A cube of 4 frames x 8 x 8 x 2 bands cut into `n` chunks along x, with
// seeded random weights and a static mask in each chunk.
Fixture make_fixture(int n = 2) {
  Fixture fx;
  fx.meta.shape = {4, 8, 8, 2};
  fx.meta.axes = {"time", "y", "x", "band"};
  fx.meta.dtype = "float32";
  fx.meta.bands = {BandInfo{.name = "red"}, BandInfo{.name = "nir"}};
  fx.meta.crs = "EPSG:32632";
  fx.meta.transform = Affine(10, 0, 500000, 0, -10, 4600000);
  fx.meta.time = TimeInfo{.values = std::vector<std::string>{"2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z",
                                                             "2020-01-03T00:00:00Z", "2020-01-04T00:00:00Z"}};
  const std::int64_t w = 8 / n;
  fx.manifest.chunk_grid = {{"time", {.n = 1, .size = 4}}, {"y", {.n = 1, .size = 8}}, {"x", {.n = n, .size = w}}};
  std::mt19937_64 gen(42);
  for (int i = 0; i < n; ++i) {
    ChunkMeta cm;
    cm.model_config = Json::parse(R"({"network": {"n_neurons": 16}})");
    cm.quantization_info.mode = "float16";
    cm.train_data_range = {{0.0, 1.0}, {0.0, 2.0}};
    Bytes weights(64 + static_cast<std::size_t>(i));
    for (auto& b : weights) b = static_cast<std::uint8_t>(gen());
    const Bytes blob = write_chunk_bytes(cm, weights, Bytes{0, 1, 2, 3});
    const std::string file = encode_chunk_filename({0, 0, i}, {"time", "y", "x"});
    fx.manifest.chunks.push_back(ChunkEntry{.id = {0, 0, i},
                                            .bounds = {{"time", {0, 4}}, {"y", {0, 8}}, {"x", {i * w, (i + 1) * w}}},
                                            .file = file,
                                            .size_bytes = static_cast<std::int64_t>(blob.size())});
    fx.chunks.emplace_back(file, blob);
  }
  fx.sidecars = {{"metrics.json", bytes_of(R"({"rmse": [0.1, 0.2]})")}, {"notes.txt", bytes_of("hello")}};
  return fx;
}

Manifest empty_manifest_of(const Fixture& fx) {
  Manifest m = fx.manifest;
  m.chunks.clear();
  return m;
}

fs::path write_fixture(const Fixture& fx, const fs::path& path) {
  return write_container(path, fx.meta, fx.manifest, fx.chunks, {.sidecars = fx.sidecars});
}

// Member names in the order of the local headers, checking that each member
// is stored uncompressed.
std::vector<std::string> member_order(const Bytes& zip) {
  std::vector<std::string> names;
  std::size_t off = 0;
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(zip[at] | (zip[at + 1] << 8)); };
  auto u32 = [&](std::size_t at) { return static_cast<std::size_t>(u16(at) | (u16(at + 2) << 16)); };
  while (off + 30 <= zip.size() && u32(off) == 0x04034b50) {
    EXPECT_EQ(u16(off + 8), 0u) << "member not stored";
    const std::size_t name_len = u16(off + 26), extra_len = u16(off + 28), size = u32(off + 18);
    names.emplace_back(reinterpret_cast<const char*>(zip.data() + off + 30), name_len);
    off += 30 + name_len + extra_len + size;
  }
  return names;
}

// Renames a member in place (local header and central directory). The new
// name must have the same length, so offsets and checksums stay valid.
Bytes rename_member(Bytes zip, const std::string& from, const std::string& to) {
  EXPECT_EQ(from.size(), to.size());
  int hits = 0;
  for (auto it = zip.begin(); (it = std::search(it, zip.end(), from.begin(), from.end())) != zip.end(); ++hits) {
    std::copy(to.begin(), to.end(), it);
  }
  EXPECT_EQ(hits, 2) << from;
  return zip;
}

std::uint32_t crc32(const Bytes& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Replaces the data of a stored member by bytes of the same length, with its
// checksum updated in the local header and the central directory.
Bytes replace_member_data(Bytes zip, const std::string& name, const Bytes& data) {
  const auto local_name = std::search(zip.begin(), zip.end(), name.begin(), name.end());
  const auto cd_name = std::find_end(zip.begin(), zip.end(), name.begin(), name.end());
  const std::size_t local = static_cast<std::size_t>(local_name - zip.begin()) - 30;
  const std::size_t central = static_cast<std::size_t>(cd_name - zip.begin()) - 46;
  const std::size_t extra = zip[local + 28] | (zip[local + 29] << 8);
  const std::size_t at = local + 30 + name.size() + extra;
  std::copy(data.begin(), data.end(), zip.begin() + static_cast<std::ptrdiff_t>(at));
  const std::uint32_t crc = crc32(data);
  for (int b = 0; b < 4; ++b) {
    zip[local + 14 + b] = static_cast<std::uint8_t>(crc >> (8 * b));
    zip[central + 16 + b] = static_cast<std::uint8_t>(crc >> (8 * b));
  }
  return zip;
}

// Offset of the local header of member `name` (the name also appears in
// the manifest's text and the central directory).
std::size_t local_header_of(const Bytes& zip, const std::string& name) {
  for (std::size_t at = 0; at + 30 + name.size() <= zip.size(); ++at) {
    if (zip[at] == 'P' && zip[at + 1] == 'K' && zip[at + 2] == 3 && zip[at + 3] == 4 &&
        std::equal(name.begin(), name.end(), zip.begin() + static_cast<std::ptrdiff_t>(at + 30))) {
      return at;
    }
  }
  ADD_FAILURE() << "no local header of " << name;
  return 0;
}

// The bytes of a container whose first chunk member holds `blob`.
// A chunk blob that ends right after its weights section: no mask length.
Bytes ending_after_weights(const ChunkMeta& cm, const Bytes& weights) {
  Bytes b = write_chunk_bytes(cm, weights, {});
  b.resize(b.size() - 4);
  return b;
}

Bytes container_with_chunk(const Fixture& fx, const Bytes& blob, const fs::path& dir) {
  Fixture copy = fx;
  copy.chunks[0].second = blob;
  copy.manifest.chunks[0].size_bytes = static_cast<std::int64_t>(blob.size());
  return slurp(write_fixture(copy, dir / "tmp-fixture.vesk"));
}

// What `vesklib validate` does: open, then split every chunk blob.
void open_and_split(const Bytes& data) {
  Container c{std::span<const std::uint8_t>(data)};
  for (const auto& e : c.manifest.chunks) read_chunk_bytes(c.read_chunk(e.file));
}

template <typename E>
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error kind: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(Container, RoundTripFromFileBufferAndStream) {
  test::TempDir dir;
  const Fixture fx = make_fixture();
  const fs::path written = write_fixture(fx, dir / "scene.vesk");
  EXPECT_EQ(written, fs::canonical(dir / "scene.vesk"));
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"scene.vesk"});

  const Bytes data = slurp(written);
  EXPECT_EQ(member_order(data), (std::vector<std::string>{"meta.json", "manifest.json", fx.chunks[0].first,
                                                          fx.chunks[1].first, "metrics.json", "notes.txt"}));
  // Fixed member times: writing the same content again gives the same bytes.
  EXPECT_EQ(slurp(write_fixture(fx, dir / "again.vesk")), data);

  std::ifstream stream(written, std::ios::binary);
  std::vector<Container> opened;
  opened.emplace_back(written);
  opened.emplace_back(std::span<const std::uint8_t>(data));
  opened.emplace_back(Bytes(data));
  opened.emplace_back(stream);
  opened.emplace_back(std::span<const std::uint8_t>(data), "mine");
  const std::vector<std::string> labels = {written.string(), "<buffer>", "<buffer>", "<buffer>", "mine"};
  for (std::size_t i = 0; i < opened.size(); ++i) {
    const Container& c = opened[i];
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(c.source_label(), labels[i]);
    EXPECT_EQ(c.meta, fx.meta);
    EXPECT_EQ(c.manifest, fx.manifest);
    for (const auto& [name, blob] : fx.chunks) {
      EXPECT_EQ(c.read_chunk(name), blob);
      EXPECT_EQ(c.chunk_size(name), blob.size());
      EXPECT_EQ(c.peek_chunk_flags(name),
                (ChunkFlags{.has_residuals = false, .has_mask = true, .mask_is_static = true}));
    }
    EXPECT_EQ(c.read_sidecar("notes.txt"), bytes_of("hello"));
    EXPECT_EQ(c.read_sidecar("meta.json"), fx.meta.to_json());
    EXPECT_TRUE(c.has_sidecar("metrics.json"));
    EXPECT_FALSE(c.has_sidecar("preview.png"));
    EXPECT_EQ(c.list_chunk_files(), (std::vector<std::string>{fx.chunks[0].first, fx.chunks[1].first}));
    EXPECT_EQ(c.unrecognized_entries(), std::vector<std::string>{"notes.txt"});
  }
  EXPECT_EQ(opened[1].repr(), "Container('<buffer>', shape=[4, 8, 8, 2], chunks=2)");

  Container& c = opened[0];
  EXPECT_TRUE(error_of<KeyError>([&] {
                c.read_chunk("chunks/x.veskc");
              }).starts_with("chunk 'chunks/x.veskc' not present in " + written.string()));
  EXPECT_THROW(c.read_sidecar("missing.txt"), KeyError);
  EXPECT_THROW(c.peek_chunk_flags("missing.veskc"), KeyError);
  c.close();
  c.close();
  EXPECT_THROW(c.read_chunk(fx.chunks[0].first), ValueError);
  EXPECT_EQ(c.meta, fx.meta);
  EXPECT_EQ(c.list_chunk_files().size(), 2u);
}

TEST(Container, WriterOrderAndNameChecks) {
  test::TempDir dir;
  Fixture fx = make_fixture(3);

  // Chunks delivered in reverse come out in manifest order; the manifest may
  // list them in an order other than by name.
  std::swap(fx.manifest.chunks[0], fx.manifest.chunks[2]);
  std::vector<NamedBytes> reversed(fx.chunks.rbegin(), fx.chunks.rend());
  const fs::path p = write_container(dir / "out.vesk", fx.meta, fx.manifest, reversed);
  EXPECT_EQ(member_order(slurp(p)), (std::vector<std::string>{"meta.json", "manifest.json", fx.chunks[2].first,
                                                              fx.chunks[1].first, fx.chunks[0].first}));
  EXPECT_EQ(Container(p).list_chunk_files(),
            (std::vector<std::string>{fx.chunks[0].first, fx.chunks[1].first, fx.chunks[2].first}));

  // No chunks at all, and an empty sidecar list behaves as none.
  Manifest empty = fx.manifest;
  empty.chunks.clear();
  const fs::path e = write_container(dir / "empty.vesk", fx.meta, empty, {}, {.sidecars = {}});
  EXPECT_EQ(member_order(slurp(e)), (std::vector<std::string>{"meta.json", "manifest.json"}));

  // Mismatched, repeated and conflicting names fail before anything is written.
  const Bytes before = slurp(p);
  Manifest ab = empty;
  ab.chunks = {ChunkEntry{.file = "chunks/a"}, ChunkEntry{.file = "chunks/b"}};
  EXPECT_EQ(error_of<ValueError>([&] {
              write_container(p, fx.meta, ab, {{"chunks/b", {}}, {"chunks/c", {}}});
            }),
            "chunks delivered to write_container do not match manifest. missing=['chunks/a'] extra=['chunks/c']");
  EXPECT_EQ(error_of<ValueError>([&] {
              write_container(p, fx.meta, fx.manifest, fx.chunks, {.sidecars = {{"manifest.json", {}}}});
            }),
            "sidecar name conflicts with required entry: manifest.json");
  EXPECT_THROW(write_container(p, fx.meta, fx.manifest, fx.chunks, {.sidecars = {{fx.chunks[0].first, {}}}}),
               ValueError);
  std::vector<NamedBytes> twice = fx.chunks;
  twice.push_back(fx.chunks[0]);
  EXPECT_THROW(write_container(p, fx.meta, fx.manifest, twice), ValueError);
  EXPECT_EQ(slurp(p), before);
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"out.vesk", "empty.vesk"}));
}

TEST(Container, AtomicReplaceAndOverwrite) {
  test::TempDir dir;
  const Fixture fx = make_fixture(1);
  const fs::path target = dir / "scene.vesk";
  spit(target, std::string("old content"));

  EXPECT_EQ(error_of<FileExistsError>(
                [&] { write_container(target, fx.meta, fx.manifest, fx.chunks, {.overwrite = false}); }),
            target.string());
  EXPECT_EQ(slurp(target), bytes_of("old content"));

  // A stale temporary of an interrupted write is cleared; the default replaces.
  spit(dir / "scene.vesk.part", std::string("stale"));
  write_container(target, fx.meta, fx.manifest, fx.chunks);
  EXPECT_TRUE(is_vesk_container(target));
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"scene.vesk"});

  // A failure while writing (here: the target is a folder, so the final
  // rename fails) leaves no temporary behind.
  fs::create_directories(dir / "taken.vesk" / "x");
  EXPECT_ANY_THROW(write_container(dir / "taken.vesk", fx.meta, fx.manifest, fx.chunks));
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"scene.vesk", "taken.vesk"}));

  // Missing parent folders are created; a link target is replaced through the link.
  const fs::path deep = write_container(dir / "a" / "b" / "c.vesk", fx.meta, fx.manifest, fx.chunks);
  EXPECT_TRUE(fs::is_regular_file(deep));
  fs::create_symlink(target, dir / "link.vesk");
  const fs::path via_link = write_container(dir / "link.vesk", fx.meta, empty_manifest_of(fx), {});
  EXPECT_EQ(via_link, fs::canonical(target));
  EXPECT_TRUE(fs::is_symlink(dir / "link.vesk"));
  EXPECT_TRUE(Container(target).manifest.chunks.empty());
}

TEST(Container, Probe) {
  test::TempDir dir;
  const Fixture fx = make_fixture(1);
  const fs::path good = write_fixture(fx, dir / "scene.vesk");
  const Bytes data = slurp(good);

  const Bytes no_manifest = rename_member(data, "manifest.json", "manifest.jsox");
  const Bytes nested = rename_member(rename_member(data, "meta.json", "x/ta.json"), "manifest.json", "x/nifest.json");
  Bytes empty_zip = {'P', 'K', 5, 6};
  empty_zip.resize(22, 0);
  struct Case {
    std::string what;
    Bytes data;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"container", data, true},
      {"no manifest.json", no_manifest, false},
      {"required names only in a subfolder", nested, false},
      {"empty zip", empty_zip, false},
      {"three bytes of the magic", Bytes{'P', 'K', 3}, false},
      {"cut before its directory", Bytes(data.begin(), data.begin() + 200), false},
      {"not a zip", bytes_of("plain text, long enough to be read"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir / "probe.bin";
    spit(p, c.data);
    EXPECT_EQ(is_vesk_container(p), c.expected);
    EXPECT_EQ(is_vesk_container(std::span<const std::uint8_t>(c.data)), c.expected);
    // The stream comes back to where it was, whatever the answer.
    std::stringstream ss(std::string(c.data.begin(), c.data.end()));
    ss.seekg(std::min<std::streamoff>(10, static_cast<std::streamoff>(c.data.size())));
    const auto before = ss.tellg();
    EXPECT_EQ(is_vesk_container(ss), c.expected);
    EXPECT_EQ(ss.tellg(), before);
  }
  EXPECT_TRUE(is_vesk_container(good));
  std::ifstream at_end(good, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(is_vesk_container(at_end));

  EXPECT_FALSE(is_vesk_container(dir / "missing.vesk"));
  EXPECT_FALSE(is_vesk_container(dir / "scene.vesk" / "below"));
  fs::create_directory(dir / "folder.vesk");
  EXPECT_FALSE(is_vesk_container(dir / "folder.vesk"));
  fs::create_symlink(good, dir / "link.vesk");
  EXPECT_TRUE(is_vesk_container(dir / "link.vesk"));
  fs::create_symlink(dir / "nowhere", dir / "broken.vesk");
  EXPECT_FALSE(is_vesk_container(dir / "broken.vesk"));
}

TEST(Container, PeekChunkFlags) {
  test::TempDir dir;
  Fixture fx = make_fixture(1);
  ChunkMeta cm;
  cm.quantization_info.mode = "float16";
  ChunkMeta res = cm;
  res.has_residuals = true;
  const Bytes weights(32, 7);
  const Bytes after_weights = ending_after_weights(cm, weights);
  struct Case {
    std::string what;
    Bytes blob;
    ChunkFlags flags;
  };
  const std::vector<Case> cases = {
      {"static mask", write_chunk_bytes(cm, weights, Bytes{0, 5}), {false, true, true}},
      {"mask type 1", write_chunk_bytes(cm, weights, Bytes{1, 5}), {false, true, false}},
      {"empty mask", write_chunk_bytes(cm, weights, {}), {false, false, false}},
      {"residual flag", write_chunk_bytes(res, weights, Bytes{0}, Bytes{1, 2}), {true, true, true}},
      {"ends after the weights", after_weights, {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = container_with_chunk(fx, c.blob, dir.path());
    EXPECT_EQ(Container(std::span<const std::uint8_t>(data)).peek_chunk_flags(fx.chunks[0].first), c.flags);
  }
  const Bytes tiny = container_with_chunk(fx, Bytes{1, 0, 0}, dir.path());
  EXPECT_THROW(Container(std::span<const std::uint8_t>(tiny)).peek_chunk_flags(fx.chunks[0].first), ValueError);
  Bytes long_meta = {0xFF, 0xFF, 0xFF, 0x7F, '{', '}'};
  const Bytes lying = container_with_chunk(fx, long_meta, dir.path());
  EXPECT_THROW(Container(std::span<const std::uint8_t>(lying)).peek_chunk_flags(fx.chunks[0].first), ValueError);
}

// A member another ZIP tool deflated cannot be seeked: its head is read
// through the weights instead, and is the stored member's, from a file, a
// buffer or a stream alike.
TEST(Container, PeekChunkHeadOfADeflatedMemberIsTheStoredOnes) {
  test::TempDir dir;
  Fixture fx = make_fixture(1);
  ChunkMeta cm;
  cm.model_config = Json::parse(R"({"n_bands": 2})");
  cm.quantization_info.mode = "float16";
  cm.has_residuals = true;
  // Weights longer than one read-and-drop block, half of them random so that
  // deflating does not shrink them to nothing.
  std::mt19937_64 gen(3);
  Bytes long_weights(200000);
  for (std::size_t i = 0; i < long_weights.size(); ++i) {
    long_weights[i] = i % 2 ? static_cast<std::uint8_t>(gen()) : static_cast<std::uint8_t>(i / 512);
  }
  Bytes mask(40);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes after_weights = ending_after_weights(cm, long_weights);
  struct Case {
    std::string what;
    Bytes blob;
    std::size_t mask_head_bytes;
    std::uint64_t mask_len;
  };
  const std::vector<Case> cases = {
      {"mask after long weights", write_chunk_bytes(cm, long_weights, mask, Bytes{1, 2}), 13, 40},
      {"whole mask asked for", write_chunk_bytes(cm, long_weights, mask), 100, 40},
      {"no mask bytes asked for", write_chunk_bytes(cm, long_weights, mask), 0, 40},
      {"short weights", write_chunk_bytes(cm, Bytes(5, 9), mask), 13, 40},
      {"no weights", write_chunk_bytes(cm, {}, mask), 13, 40},
      {"empty mask", write_chunk_bytes(cm, long_weights, {}), 13, 0},
      {"ends after the weights", after_weights, 13, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture one = fx;
    one.chunks[0].second = c.blob;
    one.manifest.chunks[0].size_bytes = static_cast<std::int64_t>(c.blob.size());
    const std::string& file = one.chunks[0].first;
    const Container plain(write_fixture(one, dir / "stored.vesk"));
    const ChunkHead stored = plain.peek_chunk_head(file, c.mask_head_bytes);
    EXPECT_EQ(stored.meta, cm.to_dict());
    EXPECT_EQ(stored.mask_len, c.mask_len);
    EXPECT_EQ(stored.mask_head.size(), std::min<std::size_t>(c.mask_head_bytes, c.mask_len));
    const fs::path deflated = write_fixture(one, dir / "deflated.vesk");
    test::deflate_every_member(deflated);
    const Bytes data = slurp(deflated);
    std::istringstream stream(std::string(data.begin(), data.end()));
    const std::pair<const char*, std::function<Container()>> sources[] = {
        {"file", [&] { return Container(deflated); }},
        {"buffer", [&] { return Container(std::span<const std::uint8_t>(data)); }},
        {"stream", [&] { return Container(stream); }}};
    for (const auto& [source, open] : sources) {
      SCOPED_TRACE(source);
      ChunkHead head;
      try {
        const Container container = open();
        head = container.peek_chunk_head(file, c.mask_head_bytes);
        EXPECT_EQ(container.peek_chunk_flags(file), plain.peek_chunk_flags(file));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      EXPECT_EQ(head.meta, stored.meta);
      EXPECT_EQ(head.mask_len, stored.mask_len);
      EXPECT_EQ(head.mask_head, stored.mask_head);
    }
  }
}

// Damaged inputs, each opened and split the way `vesklib validate` does it.
// A write killed at any moment leaves the previous container whole (or
// none) and at most temporaries named after the target; the next write of
// the target removes them.
TEST(Container, KilledWritesLeaveNoPartialContainer) {
  test::TempDir dir;
  Fixture fx = make_fixture(1);
  std::mt19937_64 gen(9);
  fx.chunks[0].second.resize(6u << 20);  // long enough to be killed mid-write
  for (auto& b : fx.chunks[0].second) b = static_cast<std::uint8_t>(gen());
  fx.manifest.chunks[0].size_bytes = static_cast<std::int64_t>(fx.chunks[0].second.size());
  const fs::path target = dir / "scene.vesk";
  const std::string prefix = "scene.vesk.";
  int temporaries_seen = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const std::set<std::string> before = listing(dir.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) write_container(target, fx.meta, fx.manifest, fx.chunks);
    }
    if (round % 2 == 0) {
      // Anywhere: before the first write ends, or in a later one.
      ::usleep(static_cast<useconds_t>(1000 + 2500 * round));
    } else {
      // Inside a write, whenever the child gets there: its temporary is
      // there (one of an earlier round's is not its own).
      const auto writing = [&] {
        const auto names = listing(dir.path());
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return n.ends_with(".part") && before.count(n) == 0; });
      };
      int status = 0;
      while (!writing()) {
        ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the writing child ended";
        std::this_thread::yield();
      }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (const auto& name : listing(dir.path())) {
      if (name == "scene.vesk") continue;
      ++temporaries_seen;
      // "<target>.<12 hex>.part", nothing else.
      EXPECT_TRUE(name.starts_with(prefix) && name.size() == prefix.size() + 17 && name.ends_with(".part")) << name;
    }
    if (fs::exists(target)) {
      const Container c(target);
      EXPECT_EQ(c.read_chunk(fx.chunks[0].first), fx.chunks[0].second);
    }
  }
  // Half the kills land inside a write.
  EXPECT_GT(temporaries_seen, 0);
  write_container(target, fx.meta, fx.manifest, fx.chunks);
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"scene.vesk"});
}

// How an open in a child that lowered its own address-space limit ended.
struct LimitedOpen {
  enum Kind { kOpened, kShortOfMemory, kRefused } kind = kRefused;
  std::string message;  // what a refusal said
};

void* volatile g_taken_heap = nullptr;  // the blocks are taken, not elided

// Takes every block the heap has free until the address space is full, so
// that an allocation after it needs new address space.
void take_free_heap() {
  // Largest first: a few blocks take what is free in one piece, and a block
  // is never written (its pages stay shared with the parent).
  for (std::size_t size = std::size_t{1} << 24; size >= 16; size /= 4) {
    while (void* p = std::malloc(size)) g_taken_heap = p;
  }
}

// Opens a container in a child process that may take `spare_kb` of memory
// beyond what it holds when it starts the open (the heap's free blocks taken
// first: what the parent freed would otherwise serve the open).
LimitedOpen open_with_spare(long spare_kb, const std::function<void()>& open) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    constexpr int kNotSetUp = LimitedOpen::kRefused + 1;
    ::close(pipe_fds[0]);
    char statm[128] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY);
    const ssize_t got = fd < 0 ? -1 : ::read(fd, statm, sizeof statm - 1);
    if (got <= 0) ::_exit(kNotSetUp);
    ::close(fd);
    const rlim_t held = std::strtoull(statm, nullptr, 10) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit full{held, RLIM_INFINITY}, limit{held + static_cast<rlim_t>(spare_kb) * 1024, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &full) != 0) ::_exit(kNotSetUp);
    take_free_heap();
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(kNotSetUp);
    int status = LimitedOpen::kOpened;
    try {
      open();
    } catch (const std::exception& e) {
      status = is_resource_failure(e) ? LimitedOpen::kShortOfMemory : LimitedOpen::kRefused;
      if (status == LimitedOpen::kRefused) (void)!::write(pipe_fds[1], e.what(), std::strlen(e.what()));
    }
    ::_exit(status);
  }
  ::close(pipe_fds[1]);
  LimitedOpen r;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) r.message.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > LimitedOpen::kRefused) {
    r.message = "the child ended with status " + std::to_string(status);
    return r;
  }
  r.kind = static_cast<LimitedOpen::Kind>(WEXITSTATUS(status));
  return r;
}

// A good archive of many members opened short of memory: libzip says of an
// entry of the central directory it could not allocate that the file is
// "Not a zip archive". Every limit from little spare memory to enough is
// tried, on each road that opens an archive: the open succeeds or fails for
// want of memory, and never calls the archive damaged.
TEST(Container, ArchiveOfManyMembersOpenedShortOfMemoryIsNeverDamaged) {
  if (test::kAddressSanitized) {
    GTEST_SKIP() << "the address sanitizer's reservations leave no room for an address-space limit";
  }
  test::TempDir dir;
  Fixture fx = make_fixture(1);
  for (int i = 0; i < 1000; ++i) {
    std::string name = std::to_string(i);
    fx.sidecars.emplace_back("side/m" + std::string(5 - name.size(), '0') + name + ".txt", bytes_of("0123456789"));
  }
  const fs::path file = write_fixture(fx, dir / "many.vesk");
  const Bytes bytes = slurp(file);
  ASSERT_EQ(Container(file).members().size(), 1005u);

  std::ifstream stream(file, std::ios::binary);
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"path", [&] { Container c(file); }},
      {"buffer", [&] { Container c{std::span<const std::uint8_t>(bytes)}; }},
      {"stream", [&] { Container c(stream); }},
  };
  for (const auto& [road, open] : roads) {
    SCOPED_TRACE(road);
    int short_of_memory = 0;
    long spare_kb = 0;
    for (;; spare_kb += 8) {
      ASSERT_LT(spare_kb, 64L << 10) << "never opened";
      const LimitedOpen r = open_with_spare(spare_kb, open);
      if (r.kind == LimitedOpen::kOpened) break;
      EXPECT_EQ(r.kind, LimitedOpen::kShortOfMemory) << spare_kb << " KB to spare: " << r.message;
      ++short_of_memory;
    }
    // The sweep reached the open's own allocations, not only its last one.
    EXPECT_GT(short_of_memory, 8) << "opened with " << spare_kb << " KB to spare";
  }
}

TEST(Container, DamagedInputs) {
  test::TempDir dir;
  const Fixture fx = make_fixture(1);
  const Bytes good = slurp(write_fixture(fx, dir / "good.vesk"));
  const Bytes& blob = fx.chunks[0].second;

  Bytes long_prefix = blob;
  long_prefix[0] = 0xF0;  // metadata length far past the end
  long_prefix[3] = 0x7F;
  Bytes trailing = blob;
  trailing.push_back(0);

  auto with_meta = [&](const std::string& json) {
    const Bytes original = fx.meta.to_json();
    std::string replacement = json;
    replacement.resize(original.size(), ' ');  // same length keeps the layout
    return replace_member_data(good, "meta.json", bytes_of(replacement));
  };
  const Bytes meta_bytes = fx.meta.to_json();
  const std::string meta_text(meta_bytes.begin(), meta_bytes.end());
  auto with_manifest = [&](const Json& manifest) {
    const Bytes original = fx.manifest.to_json(2);
    std::string replacement = json_dumps(manifest);
    EXPECT_LE(replacement.size(), original.size());
    replacement.resize(original.size(), ' ');
    return replace_member_data(good, "manifest.json", bytes_of(replacement));
  };
  Json huge_size = fx.manifest.to_dict();
  huge_size["chunks"][0]["size_bytes"] = 1e300;
  // Texts where every writer stores a number: the record would read them as one.
  Json overlap_text = fx.manifest.to_dict(), bounds_text = overlap_text, grid_text = overlap_text;
  overlap_text["overlap"] = "0";
  bounds_text["chunks"][0]["bounds"]["x"][0] = "0";
  grid_text["chunk_grid"]["y"]["size"] = "8";
  // Readers place chunks on a regular grid only; the record reads any value as the flag.
  Json irregular = fx.manifest.to_dict(), regular_text = irregular;
  irregular["chunk_grid"]["y"]["regular"] = false;
  regular_text["chunk_grid"]["x"]["regular"] = "true";
  const std::string meta_head = R"({"format": "vesk", "version": "0.9", "axes": ["time", "y", "x", "band"], )";
  ASSERT_GT(meta_text.size(), 520u);
  std::string zarr = meta_text, v10 = meta_text;
  zarr.replace(zarr.find("\"vesk\""), 6, "\"zarr\"");
  v10.replace(v10.find("\"0.9\""), 5, "\"1.0\"");

  // Central-directory sizes of the chunk member claiming nearly 4 GiB.
  Bytes huge = good;
  {
    const std::string name = fx.chunks[0].first;
    const auto cd = std::find_end(huge.begin(), huge.end(), name.begin(), name.end());  // central directory
    const std::size_t entry = static_cast<std::size_t>(cd - huge.begin()) - 46;
    for (std::size_t k : {20u, 24u}) {
      for (int b = 0; b < 4; ++b) huge[entry + k + b] = b == 3 ? 0xF0 : 0xFF;
    }
  }
  // Directory entries of the chunk member, patched field by field.
  const std::string chunk_name = fx.chunks[0].first;
  auto patched = [&](std::size_t field, std::uint32_t value, bool local, bool central, int width = 4) {
    Bytes z = good;
    const std::size_t l = local_header_of(z, chunk_name);
    const auto cd = std::find_end(z.begin(), z.end(), chunk_name.begin(), chunk_name.end());
    const std::size_t c = static_cast<std::size_t>(cd - z.begin()) - 46;
    // Local header offsets of (method, crc, comp size, size) are the central
    // directory's minus 2.
    for (int b = 0; b < width; ++b) {
      if (local) z[l + field - 2 + b] = static_cast<std::uint8_t>(value >> (8 * b));
      if (central) z[c + field + b] = static_cast<std::uint8_t>(value >> (8 * b));
    }
    return z;
  };
  const Bytes zip64_marker = patched(20, 0xFFFFFFFFu, false, true, 4);
  Bytes zip64_both = zip64_marker;
  {
    const auto cd = std::find_end(zip64_both.begin(), zip64_both.end(), chunk_name.begin(), chunk_name.end());
    const std::size_t c = static_cast<std::size_t>(cd - zip64_both.begin()) - 46;
    for (int b = 0; b < 4; ++b) zip64_both[c + 24 + b] = 0xFF;
  }
  Bytes local_name = good;
  local_name[local_header_of(good, chunk_name) + 30 + 8] = 'q';
  const Bytes local_size = patched(24, static_cast<std::uint32_t>(blob.size() + 1), true, false);
  // A member claiming to inflate to 1 GiB from its few stored bytes.
  Bytes inflating = patched(10, 8, true, true, 2);
  {
    const std::size_t l = local_header_of(inflating, chunk_name);
    const auto cd = std::find_end(inflating.begin(), inflating.end(), chunk_name.begin(), chunk_name.end());
    const std::size_t c = static_cast<std::size_t>(cd - inflating.begin()) - 46;
    for (int b = 0; b < 4; ++b) {
      inflating[c + 24 + b] = static_cast<std::uint8_t>((1u << 30) >> (8 * b));
      inflating[l + 22 + b] = static_cast<std::uint8_t>((1u << 30) >> (8 * b));
    }
  }
  // Two members of one name: a sidecar renamed to a required member or to
  // the chunk, and a manifest naming its first chunk twice.
  Fixture with_twins = make_fixture(2);
  with_twins.sidecars = {{"xeta.json", bytes_of("{}")}, {"chunkz/t0000_y0000_x0000.veskc", bytes_of("x")}};
  const Bytes twins = slurp(write_fixture(with_twins, dir / "tmp-fixture.vesk"));
  const Bytes two_metas = rename_member(twins, "xeta.json", "meta.json");
  Bytes two_chunks = twins;
  {
    const std::string from = "chunkz/t0000_y0000_x0000.veskc", to = "chunks/t0000_y0000_x0000.veskc";
    for (auto it = two_chunks.begin();
         (it = std::search(it, two_chunks.end(), from.begin(), from.end())) != two_chunks.end();) {
      std::copy(to.begin(), to.end(), it);
    }
  }
  Bytes listed_twice;
  {
    const Bytes m = with_twins.manifest.to_json(2);
    std::string text(m.begin(), m.end());
    const std::string second = "t0000_y0000_x0001", first = "t0000_y0000_x0000";
    text.replace(text.find(second), second.size(), first);
    listed_twice = replace_member_data(twins, "manifest.json", bytes_of(text));
  }

  Bytes flipped = good;
  {
    const std::string marker = "network";
    auto it = std::search(flipped.begin(), flipped.end(), marker.begin(), marker.end());
    *it = 'N';  // chunk data no longer matches its checksum
  }

  struct Case {
    std::string what;
    Bytes data;
    std::string kind;
    std::string message;  // expected start of the message
  };
  const std::vector<Case> cases = {
      {"truncated chunk blob", container_with_chunk(fx, Bytes(blob.begin(), blob.end() - 3), dir.path()), "value",
       "chunk blob truncated reading mask_bytes"},
      {"length prefix past the end", container_with_chunk(fx, long_prefix, dir.path()), "value",
       "chunk blob truncated reading chunk_meta_json"},
      {"trailing bytes", container_with_chunk(fx, trailing, dir.path()), "value",
       "chunk blob has 1 trailing bytes after declared sections"},
      {"missing meta.json", rename_member(good, "meta.json", "meta.jsox"), "value", "<buffer>: missing meta.json"},
      {"missing manifest.json", rename_member(good, "manifest.json", "manifest.jsox"), "value",
       "<buffer>: missing manifest.json"},
      // The faults of meta.json and manifest.json name their member.
      {"wrong format", with_meta(zarr), "value", "<buffer>: meta.json: not a vesk meta (format='zarr')"},
      {"version outside 0.9", with_meta(v10), "value", "<buffer>: meta.json: unsupported meta version: '1.0'"},
      {"meta.json not JSON", with_meta("{oops"), "value", "<buffer>: meta.json: Expecting property name"},
      {"meta.json no JSON at all", with_meta("nope"), "value",
       "<buffer>: meta.json: Expecting value: line 1 column 1 (char 0)"},
      {"meta.json nested too deeply", with_meta(std::string(520, '[')), "value",
       "<buffer>: meta.json: JSON nested too deeply: line 1 column 513 (char 512)"},
      {"bands a dict", with_meta(meta_head + R"("dtype": "f", "shape": [4, 8, 8, 2], "bands": {}})"), "type",
       "<buffer>: meta.json: list expected for \"bands\", got dict"},
      {"size_bytes 1e300", with_manifest(huge_size), "value",
       "<buffer>: manifest.json: integer out of range for \"size_bytes\": 1e+300"},
      // The record reads these as whole numbers; stored, they are damage.
      {"shape entry as text", with_meta(meta_head + R"("dtype": "f", "shape": [4, "8", 8, 2]})"), "value",
       "<buffer>: meta.json: \"shape\" holds \"8\"; the format needs a whole number here"},
      {"shape entry 6.5", with_meta(meta_head + R"("dtype": "f", "shape": [4, 8, 6.5, 2]})"), "value",
       "<buffer>: meta.json: \"shape\" holds 6.5; the format needs a whole number here"},
      {"overlap as text", with_manifest(overlap_text), "value",
       "<buffer>: manifest.json: \"overlap\" holds \"0\"; the format needs a whole number here"},
      {"chunk bounds entry as text", with_manifest(bounds_text), "value",
       "<buffer>: manifest.json: \"chunks\" entry 0 \"bounds\" \"x\" holds \"0\"; the format needs a whole number "
       "here"},
      {"grid size as text", with_manifest(grid_text), "value",
       "<buffer>: manifest.json: \"chunk_grid\" \"y\" \"size\" holds \"8\"; the format needs a whole number here"},
      {"grid not regular", with_manifest(irregular), "value",
       "<buffer>: manifest.json: \"chunk_grid\" \"y\" \"regular\" holds false; the format has regular grids only"},
      {"grid regularity as text", with_manifest(regular_text), "value",
       "<buffer>: manifest.json: \"chunk_grid\" \"x\" \"regular\" holds \"true\"; the format has regular grids "
       "only"},
      // Every writer stores a text as "dtype" (any text reads, below).
      {"dtype a number", with_meta(meta_head + R"("dtype": 16, "shape": [4, 8, 8, 2]})"), "value",
       "<buffer>: meta.json: \"dtype\" holds 16; the format needs a text here"},
      {"huge declared member size", huge, "zip", "<buffer>: "},
      {"checksum mismatch", flipped, "zip", "chunks/t0000_y0000_x0000.veskc: CRC error"},
      {"zip64 size marker without its extra field", zip64_marker, "zip", "<buffer>: damaged central directory"},
      {"zip64 size markers without their extra field", zip64_both, "zip", "<buffer>: damaged central directory"},
      {"local header names another member", local_name, "zip", "<buffer>: local headers and central directory"},
      {"local header size differs", local_size, "zip", "<buffer>: local headers and central directory"},
      {"deflated member of 1 GiB", inflating, "zip", "chunks/t0000_y0000_x0000.veskc: directory entry declares"},
      {"second meta.json", two_metas, "zip", "<buffer>: two members have the same name"},
      {"chunk member twice", two_chunks, "zip", "<buffer>: two members have the same name"},
      {"manifest names a chunk twice", listed_twice, "value",
       "<buffer>: manifest lists chunk member 'chunks/t0000_y0000_x0000.veskc' more than once"},
      {"truncated archive", Bytes(good.begin(), good.end() - 30), "zip", "<buffer>: "},
      {"empty file", Bytes{}, "zip", "<buffer>: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string msg;
    if (c.kind == "value") {
      msg = error_of<ValueError>([&] { open_and_split(c.data); });
    } else if (c.kind == "type") {
      msg = error_of<TypeError>([&] { open_and_split(c.data); });
    } else {
      msg = error_of<BadZipFile>([&] { open_and_split(c.data); });
    }
    EXPECT_TRUE(msg.starts_with(c.message)) << msg;
  }
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"good.vesk", "tmp-fixture.vesk"}));
  // A whole number written as a float is still a size.
  const Bytes float_shape = with_meta(meta_head + R"("dtype": "float32", "shape": [4.0, 8, 8, 2]})");
  EXPECT_EQ(Container(std::span<const std::uint8_t>(float_shape)).meta.shape, fx.meta.shape);
  // Nothing decodes by "dtype": any text there reads as it is, as older
  // library-road writers stored what they were given. An input type without
  // a name (complex GeoTIFF bands) is recorded as an empty text.
  for (const std::string dtype : {"", "<i2", "float", "f", "float24"}) {
    const Bytes typed = with_meta(meta_head + R"("dtype": )" + json_dumps(Json(dtype)) + R"(, "shape": [4, 8, 8, 2]})");
    EXPECT_EQ(Container(std::span<const std::uint8_t>(typed)).meta.dtype, dtype);
  }

  EXPECT_THROW(Container(dir / "missing.vesk"), FileNotFoundError);
  EXPECT_THROW(Container(dir.path()), RuntimeError);
}

// A member the reader does not read, though its bytes may be intact, is told
// from damage by its kind and says why; every whole read holds it so.
TEST(Container, AMemberThisReaderDoesNotReadSaysWhy) {
  test::TempDir dir;
  const fs::path p = write_fixture(make_fixture(1), dir / "c.vesk");
  test::put_member_as(p, "encrypted.txt", "hello!!", ZIP_CM_STORE, ZIP_EM_TRAD_PKWARE);
  test::put_member_as(p, "lzma.txt", "hello", ZIP_CM_STORE);
  test::relabel_method(p, "lzma.txt", ZIP_CM_LZMA);
  test::put_member_as(p, "far.txt", std::string(8u << 20, 'x'), ZIP_CM_DEFLATE);
  test::put_member_as(p, "damaged.txt", "hello", ZIP_CM_DEFLATE);
  test::spoil_checksum(p, "damaged.txt");
  const Container c(p);
  struct Case {
    const char* member;
    std::string reason;  // empty: damage
  };
  const Case cases[] = {
      {"encrypted.txt", "encrypted, which this reader does not decrypt"},
      {"lzma.txt", "compressed by method 14 (LZMA), which this build cannot inflate"},
      {"far.txt", "directory entry declares 8388608 bytes from "},
      {"damaged.txt", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.member);
    for (const auto& read : std::vector<std::function<void()>>{[&] { (void)c.read_sidecar(k.member); },
                                                               [&] { c.verify_member(k.member); }}) {
      try {
        read();
        ADD_FAILURE() << "read";
      } catch (const UnreadableMember& e) {
        EXPECT_TRUE(e.reason().starts_with(k.reason) && !k.reason.empty()) << e.what();
        EXPECT_EQ(std::string(e.what()), k.member + (": " + e.reason()));
      } catch (const BadZipFile& e) {
        EXPECT_EQ(k.reason, "") << e.what();
        EXPECT_EQ(std::string(e.what()), "damaged.txt: CRC error");
      }
    }
  }
}

// The members a check counts together are held as one to the bound one
// member is held to: many that each inflate within its slack cannot all be
// read. Stored members cost no inflation and are not counted.
TEST(Container, CountedMembersShareOneInflationBound) {
  test::TempDir dir;
  const fs::path p = write_fixture(make_fixture(1), dir / "c.vesk");
  for (const char* name : {"z0", "z1"}) test::put_member_as(p, name, std::string(1u << 20, '\0'), ZIP_CM_DEFLATE);
  test::put_member_as(p, "stored", std::string(1u << 20, '\0'), ZIP_CM_STORE);
  test::put_member_as(p, "lzma", "hello", ZIP_CM_STORE);
  test::relabel_method(p, "lzma", ZIP_CM_LZMA);
  const Container c(p);
  InflationTally tally;
  c.count_member("stored", tally);
  EXPECT_EQ(tally.members, 0u);
  c.count_member("z0", tally);
  EXPECT_EQ(tally.members, 1u);
  EXPECT_EQ(tally.inflated, 1u << 20);
  const InflationTally before = tally;
  const std::string second = error_of<UnreadableMember>([&] { c.count_member("z1", tally); });
  EXPECT_TRUE(second.starts_with("z1: declares 1048576 bytes from ")) << second;
  EXPECT_NE(second.find(" compressed bytes, which with the 1 compressed member read before it make 2097152 from "),
            std::string::npos)
      << second;
  EXPECT_EQ(error_of<UnreadableMember>([&] { c.count_member("lzma", tally); }),
            "lzma: compressed by method 14 (LZMA), which this build cannot inflate");
  EXPECT_EQ(tally.members, before.members);
  EXPECT_EQ(tally.inflated, before.inflated);
  // Alone, each is read: the bound of one member.
  c.verify_member("z1");
}

TEST(Container, ExtractThenPackGivesAnEquivalentContainer) {
  test::TempDir dir;
  const Fixture fx = make_fixture(2);
  const fs::path src = write_fixture(fx, dir / "scene.vesk");

  const fs::path out = extract_container(src);
  EXPECT_EQ(out, dir.path() / "scene");
  EXPECT_EQ(listing(out), (std::set<std::string>{"meta.json", "manifest.json", "chunks", "metrics.json", "notes.txt"}));
  EXPECT_EQ(slurp(out / fx.chunks[1].first), fx.chunks[1].second);

  // Strays: a subfolder and an unnamed chunk file are not packed.
  fs::create_directories(out / "thumbnails");
  spit(out / "thumbnails" / "0.png", std::string("png"));
  spit(out / "chunks" / "t0009_y0000_x0000.veskc", std::string("unlisted"));

  const fs::path packed = package_folder(out);
  EXPECT_EQ(packed, dir.path() / "scene.vesk");
  const Bytes repacked = slurp(packed);
  std::vector<std::string> order = member_order(repacked);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"meta.json", "manifest.json", fx.chunks[0].first, fx.chunks[1].first}));
  EXPECT_EQ(std::set<std::string>(order.begin() + 4, order.end()),
            (std::set<std::string>{"metrics.json", "notes.txt"}));
  Container c(packed);
  EXPECT_EQ(c.meta, fx.meta);
  EXPECT_EQ(c.manifest, fx.manifest);
  for (const auto& [name, bytes] : fx.chunks) EXPECT_EQ(c.read_chunk(name), bytes);
  for (const auto& [name, bytes] : fx.sidecars) EXPECT_EQ(c.read_sidecar(name), bytes);

  // Explicit output with overwrite refused; default output names.
  EXPECT_THROW(package_folder(out, packed, false), FileExistsError);
  fs::copy(out, dir / "tiles.old", fs::copy_options::recursive);
  EXPECT_EQ(package_folder(dir / "tiles.old"), dir.path() / "tiles.vesk");

  // Extracting again replaces same-name files and keeps the others.
  spit(out / "notes.txt", std::string("changed"));
  spit(out / "mine.txt", std::string("mine"));
  extract_container(src, out);
  EXPECT_EQ(slurp(out / "notes.txt"), bytes_of("hello"));
  EXPECT_EQ(slurp(out / "mine.txt"), bytes_of("mine"));
}

TEST(Container, ExtractionIsConfinedAndWritesNoLink) {
  test::TempDir dir;
  Fixture fx = make_fixture(1);
  fx.sidecars = {{"abcdefghijklmnopq", bytes_of("escape")}, {"qrstuvwxyz", bytes_of("rooted")}};
  const Bytes data =
      rename_member(rename_member(slurp(write_fixture(fx, dir / "src.vesk")), "abcdefghijklmnopq", "../../x/../evil.t"),
                    "qrstuvwxyz", "/abs/r.txt");
  spit(dir / "bad.vesk", data);
  const fs::path dest = extract_container(dir / "bad.vesk", dir / "out" / "deep");
  EXPECT_EQ(slurp(dest / "x" / "evil.t"), bytes_of("escape"));
  EXPECT_EQ(slurp(dest / "abs" / "r.txt"), bytes_of("rooted"));
  EXPECT_FALSE(fs::exists(dir / "evil.t"));
  EXPECT_FALSE(fs::exists(dir / "out" / "evil.t"));

  // A link inside the destination is never written through.
  fs::create_directory(dir / "outside");
  spit(dir / "outside" / "target.txt", std::string("keep"));
  const fs::path dest2 = dir / "linked";
  fs::create_directory(dest2);
  fs::create_symlink(dir / "outside", dest2 / "chunks");
  EXPECT_THROW(extract_container(dir / "src.vesk", dest2), ValueError);
  EXPECT_EQ(listing(dir / "outside"), std::set<std::string>{"target.txt"});
  fs::remove(dest2 / "chunks");
  fs::remove(dest2 / "meta.json");  // unpacked before the refusal
  fs::create_symlink(dir / "outside" / "target.txt", dest2 / "meta.json");
  extract_container(dir / "src.vesk", dest2);
  EXPECT_FALSE(fs::is_symlink(dest2 / "meta.json"));
  EXPECT_EQ(slurp(dir / "outside" / "target.txt"), bytes_of("keep"));
  EXPECT_EQ(Meta::from_json(slurp(dest2 / "meta.json")), fx.meta);
  // No temporary is left in any folder written to.
  EXPECT_EQ(listing(dest2),
            (std::set<std::string>{"meta.json", "manifest.json", "chunks", "abcdefghijklmnopq", "qrstuvwxyz"}));

  // Sources that cannot be unpacked.
  spit(dir / "nosuffix", std::string("x"));
  EXPECT_THROW(extract_container(dir / "nosuffix"), FileExistsError);
  EXPECT_THROW(extract_container(dir / "missing.vesk"), FileNotFoundError);
  EXPECT_TRUE(fs::is_directory(dir / "missing"));
  spit(dir / "text.vesk", std::string("not a zip at all"));
  EXPECT_THROW(extract_container(dir / "text.vesk"), BadZipFile);
}

TEST(Container, PackageFolderStaysInsideItsFolder) {
  test::TempDir dir;
  const Fixture fx = make_fixture(1);
  const fs::path folder = extract_container(write_fixture(fx, dir / "scene.vesk"));
  spit(dir / "secret.txt", std::string("secret"));

  // A sidecar link to a file outside the folder is not packed.
  fs::create_symlink(dir / "secret.txt", folder / "secret.txt");
  EXPECT_FALSE(Container(package_folder(folder, dir / "a.vesk")).has_sidecar("secret.txt"));

  // A chunk that is a link out of the folder, or a manifest entry that
  // climbs out of it, counts as not on disk.
  const std::string chunk = fx.chunks[0].first;
  fs::rename(folder / chunk, dir / "elsewhere.veskc");
  fs::create_symlink(dir / "elsewhere.veskc", folder / chunk);
  EXPECT_EQ(error_of<FileNotFoundError>([&] { package_folder(folder, dir / "b.vesk"); }),
            "manifest references " + chunk + " but it is not on disk under " + folder.string());
  Manifest climbing = fx.manifest;
  climbing.chunks[0].file = "../elsewhere.veskc";
  const auto mbytes = climbing.to_json();
  spit(folder / "manifest.json", Bytes(mbytes.begin(), mbytes.end()));
  EXPECT_THROW(package_folder(folder, dir / "c.vesk"), FileNotFoundError);

  fs::remove(folder / "manifest.json");
  EXPECT_EQ(error_of<FileNotFoundError>([&] { package_folder(folder, dir / "d.vesk"); }),
            folder.string() + ": missing manifest.json");
  EXPECT_EQ(listing(dir.path()),
            (std::set<std::string>{"scene.vesk", "scene", "secret.txt", "elsewhere.veskc", "a.vesk"}));
}

// Chunks streamed from files make the same archive as chunks in memory; a
// file that is missing fails before the target is touched.
TEST(Container, ChunksStreamedFromFilesGiveTheSameArchive) {
  test::TempDir dir;
  const Fixture fx = make_fixture(3);
  std::vector<NamedFile> files;
  for (const auto& [name, bytes] : fx.chunks) {
    const fs::path p = dir / fs::path(name).filename().string();
    spit(p, bytes);
    files.emplace_back(name, p);
  }
  const fs::path a = write_fixture(fx, dir / "a.vesk");
  write_container_files(dir / "b.vesk", fx.meta, fx.manifest, files, {.sidecars = fx.sidecars});
  EXPECT_EQ(slurp(a), slurp(dir / "b.vesk"));

  spit(dir / "b.vesk", std::string("old content"));
  fs::remove(files[1].second);
  EXPECT_ANY_THROW(write_container_files(dir / "b.vesk", fx.meta, fx.manifest, files));
  EXPECT_EQ(slurp(dir / "b.vesk"), bytes_of("old content"));
  files.pop_back();
  EXPECT_THROW(write_container_files(dir / "b.vesk", fx.meta, fx.manifest, files), ValueError);
}
