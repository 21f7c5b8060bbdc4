/*
 * Keeps loaded chunks in a map with a least-recently-used list beside it, both guarded by one pool
 * mutex. A load runs under the mutex of its slot while the pool mutex is free, so callers of the
 * same chunk wait for one load and the rest go on. The finished chunk is then published, counted
 * and weighed against the bounds under the pool mutex. The lock order is slot, then pool: no code
 * waits for a slot while it holds the pool mutex.
 */
#include "vesk/dataset/cache.hpp"

#include <list>
#include <map>
#include <utility>

#include "vesk/core/errors.hpp"

namespace vesk {

namespace {

// The part of a source key before the mode ("<path>\n<mode>").
std::string_view source_path(std::string_view key) {
  const auto cut = key.find('\n');
  return cut == std::string_view::npos ? key : key.substr(0, cut);
}

}  // namespace

struct ChunkReaderPool::Impl {
  // Shared by the map entry and the callers loading through it, so a slot whose entry is removed
  // during a load stays alive for them. `loaded` is null until the load ends.
  struct Slot {
    std::mutex load_mutex;                // held while the chunk loads
    std::shared_ptr<LoadedChunk> loaded;  // written under the pool mutex
  };
  using Key = std::pair<std::string, std::int64_t>;
  struct Entry {
    std::shared_ptr<Slot> slot;
    // Stays valid while other keys are moved or erased, as std::list iterators do.
    std::list<Key>::iterator lru;
  };

  mutable std::mutex mutex;
  std::map<Key, Entry> entries;
  std::list<Key> lru;  // least recently used first
  std::map<std::string, std::int64_t> source_limits;
  // Sum of the estimates of the published chunks. erase subtracts what get_or_load added, so a
  // chunk's estimate must not change while it is cached.
  std::int64_t resident_bytes = 0;
  std::int64_t hits = 0, misses = 0, evictions = 0;

  void touch(Entry& e) { lru.splice(lru.end(), lru, e.lru); }

  // Removes one entry (under the mutex) and returns its chunk.
  std::shared_ptr<LoadedChunk> erase(std::map<Key, Entry>::iterator it) {
    std::shared_ptr<LoadedChunk> chunk = it->second.slot->loaded;
    if (chunk) resident_bytes -= chunk->resident_bytes;
    lru.erase(it->second.lru);
    entries.erase(it);
    return chunk;
  }

  std::int64_t count_source(const std::string& source) const {
    std::int64_t n = 0;
    for (const auto& [key, e] : entries)
      if (key.first == source && e.slot->loaded) ++n;
    return n;
  }

  // Applies both bounds, never evicting `keep` or a chunk still loading.
  // Returns the number of readers dropped. Dropped chunks are handed to
  // `out` so that they are destroyed outside the lock.
  std::int64_t enforce(const Key* keep, std::int64_t max_bytes, std::vector<std::shared_ptr<LoadedChunk>>& out) {
    std::int64_t dropped = 0;
    for (const auto& [source, limit] : source_limits) {
      std::int64_t n = count_source(source);
      for (auto k = lru.begin(); n > limit && k != lru.end();) {
        // Copied, and the iterator moved on, before erase destroys the list node the key lives in.
        const Key key = *k++;
        if (key.first != source || (keep && key == *keep)) continue;
        auto it = entries.find(key);
        if (!it->second.slot->loaded) continue;
        out.push_back(erase(it));
        --n;
        ++dropped;
      }
    }
    if (max_bytes > 0) {
      // `keep` may exceed the budget alone: with a bound of 100 and a kept chunk of 120, every
      // other loaded chunk goes and 120 stays resident.
      for (auto k = lru.begin(); resident_bytes > max_bytes && k != lru.end();) {
        const Key key = *k++;
        if (keep && key == *keep) continue;
        auto it = entries.find(key);
        if (!it->second.slot->loaded) continue;
        out.push_back(erase(it));
        ++dropped;
      }
    }
    // Counts what the bounds pushed out; take, invalidate_source and close leave it as it is.
    evictions += dropped;
    return dropped;
  }
};

ChunkReaderPool::ChunkReaderPool(std::int64_t max_bytes) : max_bytes_(max_bytes), impl_(std::make_unique<Impl>()) {}

ChunkReaderPool::~ChunkReaderPool() = default;

std::shared_ptr<LoadedChunk> ChunkReaderPool::get_or_load(
    const std::string& source, std::int64_t chunk, const std::function<std::shared_ptr<LoadedChunk>()>& loader) {
  const Impl::Key key{source, chunk};
  std::shared_ptr<Impl::Slot> slot;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(key);
    if (it == impl_->entries.end()) {
      // The entry goes in before the load, with an empty slot, so that later callers find the same
      // slot and wait on it.
      impl_->lru.push_back(key);
      it = impl_->entries.emplace(key, Impl::Entry{std::make_shared<Impl::Slot>(), std::prev(impl_->lru.end())}).first;
    } else {
      impl_->touch(it->second);
    }
    slot = it->second.slot;
    if (slot->loaded) {
      ++impl_->hits;
      return slot->loaded;
    }
  }
  std::lock_guard load_lock(slot->load_mutex);
  {
    // Another caller may have published the chunk while this one waited for the load mutex; that
    // counts as a hit.
    std::lock_guard lock(impl_->mutex);
    if (slot->loaded) {
      ++impl_->hits;
      return slot->loaded;
    }
  }
  std::shared_ptr<LoadedChunk> loaded;
  try {
    loaded = loader();
  } catch (...) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(key);
    // The entry may have been removed, and made anew with another slot, while the loader ran; the
    // comparison keeps this failure from erasing someone else's entry.
    if (it != impl_->entries.end() && it->second.slot == slot) impl_->erase(it);
    throw;
  }
  // Declared outside the locked block, so evicted chunks are destroyed after the mutex is
  // released.
  std::vector<std::shared_ptr<LoadedChunk>> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->misses;
    auto it = impl_->entries.find(key);
    // If invalidate_source or close removed the entry during the load, the caller still gets its
    // chunk but nothing is cached or added to the byte count.
    if (it != impl_->entries.end() && it->second.slot == slot) {
      slot->loaded = loaded;
      impl_->resident_bytes += loaded->resident_bytes;
      impl_->enforce(&key, max_bytes_, dropped);
    }
  }
  return loaded;
}

std::shared_ptr<LoadedChunk> ChunkReaderPool::find(const std::string& source, std::int64_t chunk) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find({source, chunk});
  // A chunk still loading reads as absent: this returns at once rather than waiting, and changes
  // neither hits nor misses.
  if (it == impl_->entries.end() || !it->second.slot->loaded) return nullptr;
  impl_->touch(it->second);
  return it->second.slot->loaded;
}

std::shared_ptr<LoadedChunk> ChunkReaderPool::take(const std::string& source, std::int64_t chunk) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find({source, chunk});
  if (it == impl_->entries.end() || !it->second.slot->loaded) return nullptr;
  return impl_->erase(it);
}

std::vector<std::int64_t> ChunkReaderPool::cached_chunks(const std::string& source) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::int64_t> out;
  for (const auto& key : impl_->lru) {
    if (key.first != source) continue;
    if (impl_->entries.at(key).slot->loaded) out.push_back(key.second);
  }
  return out;
}

std::int64_t ChunkReaderPool::set_source_limit(const std::string& source, std::int64_t max_readers) {
  if (max_readers < 1) throw ValueError("max_cached_readers must be >= 1, got " + std::to_string(max_readers));
  // Declared before the lock: locals go in reverse order, so the chunks are destroyed once the
  // mutex is free.
  std::vector<std::shared_ptr<LoadedChunk>> dropped;
  std::lock_guard lock(impl_->mutex);
  impl_->source_limits[source] = max_readers;
  return impl_->enforce(nullptr, max_bytes_, dropped);
}

std::int64_t ChunkReaderPool::invalidate_source(const std::string& source) {
  std::vector<std::shared_ptr<LoadedChunk>> dropped;
  std::lock_guard lock(impl_->mutex);
  std::int64_t n = 0;
  for (auto it = impl_->entries.begin(); it != impl_->entries.end();) {
    const auto cur = it++;
    // Matches a full key or its path: "p" drops both "p\nm1" and "p\nm2", while "p\nm1" drops that
    // one mode.
    if (cur->first.first != source && source_path(cur->first.first) != source) continue;
    // Entries still loading are removed too but not counted; their loads end uncached.
    if (cur->second.slot->loaded) ++n;
    dropped.push_back(impl_->erase(cur));
  }
  for (auto it = impl_->source_limits.begin(); it != impl_->source_limits.end();) {
    if (it->first == source || source_path(it->first) == source) {
      it = impl_->source_limits.erase(it);
    } else {
      ++it;
    }
  }
  return n;
}

Json ChunkReaderPool::info() const {
  std::lock_guard lock(impl_->mutex);
  Json j = Json::object();
  std::int64_t n = 0;
  for (const auto& [key, e] : impl_->entries)
    if (e.slot->loaded) ++n;
  j["resident_bytes"] = impl_->resident_bytes;
  j["max_bytes"] = max_bytes_;
  j["entries"] = n;
  j["hits"] = impl_->hits;
  j["misses"] = impl_->misses;
  j["evictions"] = impl_->evictions;
  return j;
}

Json ChunkReaderPool::source_info(const std::string& source) const {
  std::lock_guard lock(impl_->mutex);
  std::int64_t n = 0, bytes = 0;
  for (const auto& [key, e] : impl_->entries) {
    if (key.first != source || !e.slot->loaded) continue;
    ++n;
    bytes += e.slot->loaded->resident_bytes;
  }
  Json j = Json::object();
  j["entries"] = n;
  j["estimated_resident_bytes"] = bytes;
  return j;
}

void ChunkReaderPool::close() {
  // Outlives the lock below, as in invalidate_source. The hit, miss and eviction counts carry on
  // after a close.
  std::vector<std::shared_ptr<LoadedChunk>> dropped;
  std::lock_guard lock(impl_->mutex);
  for (auto it = impl_->entries.begin(); it != impl_->entries.end();) {
    const auto cur = it++;
    dropped.push_back(impl_->erase(cur));
  }
  impl_->source_limits.clear();
}

}  // namespace vesk
