#pragma once

// The ".vesk" container: a ZIP archive of stored members — "meta.json",
// "manifest.json", the chunk blobs in manifest order, then sidecars. Written
// atomically, read from a file, a memory buffer or a caller's stream, probed,
// unpacked into a folder and packed back from one.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/format/manifest.hpp"
#include "vesk/format/meta.hpp"

namespace vesk {

// The archive cannot be read as ZIP: not a ZIP file, a damaged directory, or
// a member whose bytes do not match its directory entry (size or checksum).
class BadZipFile : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A member this reader does not read, whatever its bytes: encrypted,
// compressed by a method this build cannot inflate, or declaring more bytes
// than this reader inflates from what the member stores. `reason()` says
// which, without the member's name.
class UnreadableMember : public BadZipFile {
 public:
  UnreadableMember(const std::string& name, const std::string& reason)
      : BadZipFile(name + ": " + reason), reason_(reason) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// The compressed members a check reads through together, counted by
// Container::count_member.
struct InflationTally {
  std::uint64_t members = 0;
  std::uint64_t inflated = 0;  // their declared sizes
  std::uint64_t stored = 0;    // their compressed sizes
};

// The largest "meta.json" or "manifest.json" a container may hold, and the
// largest chunk metadata: a reader parses them whole.
inline constexpr std::uint64_t MAX_JSON_MEMBER_BYTES = 256ull << 20;

// A member name and its bytes.
using NamedBytes = std::pair<std::string, std::vector<std::uint8_t>>;

struct WriteContainerOptions {
  // Extra members after the chunks, in this order.
  std::vector<NamedBytes> sidecars{};
  // false: a FileExistsError when the target exists.
  bool overwrite = true;
};

// Writes a complete container to `path` and returns its absolute path (links
// resolved: a link to a container replaces the file it points to). `chunks`
// must deliver exactly the members the manifest names, each once, in any
// order. The archive is built in a temporary sibling and renamed over the
// target; on failure the temporary is removed and the target left as it was.
std::filesystem::path write_container(const std::filesystem::path& path, const Meta& meta, const Manifest& manifest,
                                      const std::vector<NamedBytes>& chunks, const WriteContainerOptions& options = {});

// A member name and the file that holds its bytes.
using NamedFile = std::pair<std::string, std::filesystem::path>;

// write_container with every chunk read from its file while the archive is
// written, so that the blobs are never held in memory together. A file that
// changes length meanwhile fails the write (the target is left as it was).
std::filesystem::path write_container_files(const std::filesystem::path& path, const Meta& meta,
                                            const Manifest& manifest, const std::vector<NamedFile>& chunk_files,
                                            const WriteContainerOptions& options = {});

// Packs a folder laid out like an extracted container ("meta.json",
// "manifest.json", the chunk files the manifest names, and regular files at
// the top as sidecars). `output` defaults to the folder with its suffix
// replaced by ".vesk". Nothing outside the folder is read, through links
// neither. A chunk file whose size differs from its manifest entry is a
// ValueError naming the file; nothing is written.
std::filesystem::path package_folder(const std::filesystem::path& folder,
                                     const std::optional<std::filesystem::path>& output = std::nullopt,
                                     bool overwrite = true);

// Flags of a chunk blob read from its head, without its weights.
struct ChunkFlags {
  bool has_residuals = false;
  bool has_mask = false;
  bool mask_is_static = false;
  bool operator==(const ChunkFlags&) const = default;
};

// The head of a chunk blob, read without its weights: the metadata section
// and the first bytes of the mask section.
struct ChunkHead {
  Json meta = Json::object();           // the metadata section, a JSON object
  std::uint64_t mask_len = 0;           // the mask section's length; 0: no mask (also when it lies past the end)
  std::vector<std::uint8_t> mask_head;  // its first bytes, as many as asked for and present
};

// Read-only view of one container. Opening reads the central directory and
// parses "meta.json" and "manifest.json"; everything else is read on demand.
// A manifest entry whose size disagrees with its member's is refused at the
// opening (the member was replaced after the manifest was written).
// The archive stays open until close() or destruction.
class Container {
 public:
  explicit Container(const std::filesystem::path& src, std::string_view label = {});
  // Reads from `buffer`, which must outlive the container.
  explicit Container(std::span<const std::uint8_t> buffer, std::string_view label = {});
  // Owns the bytes.
  explicit Container(std::vector<std::uint8_t>&& buffer, std::string_view label = {});
  // Reads through the caller's seekable stream, which must outlive the
  // container and is left open.
  explicit Container(std::istream& stream, std::string_view label = {});

  static Container open(const std::filesystem::path& src, std::string_view label = {}) { return Container(src, label); }
  static Container open(std::span<const std::uint8_t> buffer, std::string_view label = {}) {
    return Container(buffer, label);
  }
  static Container open(std::vector<std::uint8_t>&& buffer, std::string_view label = {}) {
    return Container(std::move(buffer), label);
  }
  static Container open(std::istream& stream, std::string_view label = {}) { return Container(stream, label); }

  Container(Container&&) noexcept;
  Container& operator=(Container&&) noexcept;
  ~Container();

  Meta meta;
  Manifest manifest;

  // The label given, else "<buffer>" for buffers and streams, else the path.
  const std::string& source_label() const;

  // Whole member; a KeyError naming `file` and the source when absent.
  std::vector<std::uint8_t> read_chunk(std::string_view file) const;
  // Uncompressed size from the central directory.
  std::uint64_t chunk_size(std::string_view file) const;
  ChunkFlags peek_chunk_flags(std::string_view file) const;
  // Reads the metadata section and up to `mask_head_bytes` of the mask
  // section, seeking past the weights of a stored member and reading
  // through those of a compressed one; faults of the head as
  // peek_chunk_flags reports them.
  ChunkHead peek_chunk_head(std::string_view file, std::size_t mask_head_bytes) const;
  // Members under "chunks/" ending in ".veskc", sorted by name.
  std::vector<std::string> list_chunk_files() const;
  // Reads member `name` through to its end without keeping its bytes, so
  // that its length and checksum are checked as a whole read checks them;
  // its faults as read_chunk reports them ("<name>: CRC error"), an
  // UnreadableMember for one this reader does not read (the inflation bound
  // included). A KeyError when absent.
  void verify_member(std::string_view name) const;
  // Counts member `name`, when compressed, into `tally`, the members a check
  // reads through together: they are held as one to the bound a member is
  // held to, so that many small members cannot each take the slack one is
  // allowed. An UnreadableMember, `tally` unchanged, when the member is one
  // this reader does not read or would take the members past that bound.
  // Reads no member data.
  void count_member(std::string_view name, InflationTally& tally) const;
  // Every member's name, in archive order.
  const std::vector<std::string>& members() const;
  bool has_sidecar(std::string_view name) const;
  std::vector<std::uint8_t> read_sidecar(std::string_view name) const;
  // Members the format does not define, in archive order.
  std::vector<std::string> unrecognized_entries() const;
  // Container('<label>', shape=[...], chunks=N)
  std::string repr() const;

  // Closes the archive; idempotent. Member reads fail afterwards; the parsed
  // records and name queries still answer.
  void close() noexcept;

 private:
  struct Impl;
  void load(std::string_view label, std::string_view default_label);
  std::unique_ptr<Impl> impl_;
};

// Whether `path` is a regular file (links followed) that starts with the ZIP
// signature and whose directory names both "meta.json" and "manifest.json".
// Ordinary non-containers, unreadable and damaged files answer false.
bool is_vesk_container(const std::filesystem::path& path);
bool is_vesk_container(std::span<const std::uint8_t> buffer);
// The stream is read from offset 0 and put back at its position afterwards.
bool is_vesk_container(std::istream& stream);

// Unpacks every member beneath `dest` (default: `src` without its suffix),
// creating folders as needed, and returns the absolute destination. Member
// names are confined to the destination ("..", "." and empty components and a
// leading "/" are dropped), files are replaced whole, and nothing is written
// through a symbolic link.
std::filesystem::path extract_container(const std::filesystem::path& src,
                                        const std::optional<std::filesystem::path>& dest = std::nullopt);

}  // namespace vesk
