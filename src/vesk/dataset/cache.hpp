#pragma once

// ChunkReaderPool: the cache of loaded chunk readers behind one or many
// datasets. Every VESKDataset reads its chunks through a pool: its own private
// one, or one shared by a whole collection so that decoded chunk models are
// budgeted once for all its members.
//
// Two bounds apply after every load: each source (one container opened in
// one mode) keeps at most its `max_cached_readers` readers, and the pool as a
// whole keeps at most `max_bytes` of estimated resident reader memory. The
// least recently used readers go first; the reader just handed out always
// stays. A reader handed out is pinned by shared ownership: evicting it only
// drops the pool's reference, so a caller still using it is never left with a
// freed object.
//
// Safe for concurrent use from any number of threads. Two threads asking for
// the same chunk at once load it once; loads of different chunks run in
// parallel.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/reader/reader.hpp"

namespace vesk {

// One loaded chunk: its reader and the lock that serialises queries on it
// where the reader serves one thread at a time (see
// VESKReader::concurrent_queries).
struct LoadedChunk {
  explicit LoadedChunk(std::string_view mode, const ReaderOptions& options = {}) : reader(mode, options) {}
  VESKReader reader;
  std::mutex use_mutex;
  std::int64_t resident_bytes = 0;  // estimate taken when it was loaded
};

class ChunkReaderPool {
 public:
  // `max_bytes`: budget of estimated resident reader memory over every
  // source; a value <= 0 means no byte bound.
  explicit ChunkReaderPool(std::int64_t max_bytes = 0);
  ~ChunkReaderPool();
  ChunkReaderPool(const ChunkReaderPool&) = delete;
  ChunkReaderPool& operator=(const ChunkReaderPool&) = delete;

  // The cached reader of chunk `chunk` of `source`, or the one `loader`
  // makes (called without any pool lock held). A failing loader leaves
  // nothing cached and its error reaches the caller.
  std::shared_ptr<LoadedChunk> get_or_load(const std::string& source, std::int64_t chunk,
                                           const std::function<std::shared_ptr<LoadedChunk>()>& loader);
  // The cached reader, or null; counts as a use.
  std::shared_ptr<LoadedChunk> find(const std::string& source, std::int64_t chunk);
  // Takes one reader out of the pool and returns it (null when none).
  std::shared_ptr<LoadedChunk> take(const std::string& source, std::int64_t chunk);
  // Chunk indices of `source` now cached, least recently used first.
  std::vector<std::int64_t> cached_chunks(const std::string& source) const;

  // Most readers kept for `source` (>= 1); applied at once. Returns the
  // number of readers released.
  std::int64_t set_source_limit(const std::string& source, std::int64_t max_readers);
  // Drops every reader of `source` (every mode); returns how many.
  std::int64_t invalidate_source(const std::string& source);

  // {"resident_bytes", "max_bytes", "entries", "hits", "misses", "evictions"}
  // over the whole pool.
  Json info() const;
  // {"entries", "estimated_resident_bytes"} of one source.
  Json source_info(const std::string& source) const;
  // Drops every reader; may be called again. The pool stays usable.
  void close();

  std::int64_t max_bytes() const { return max_bytes_; }

 private:
  struct Impl;
  std::int64_t max_bytes_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
