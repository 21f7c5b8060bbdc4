// Collection queries: time and band selection, point routing, member reads
// (serial, or every member at once through the piece schedule of
// piece_schedule.hpp), box grids and window blocks, NPY output and prefetch
// (on a per-call pool of threads).

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/text.hpp"
#include "vesk/core/thread_start.hpp"
#include "vesk/dataset/box_index.hpp"
#include "vesk/dataset/collection.hpp"
#include "vesk/dataset/job_pool.hpp"
#include "vesk/dataset/piece_schedule.hpp"
#include "vesk/native/work_pool.hpp"

namespace vesk {

namespace fs = std::filesystem;
using namespace collection_detail;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

std::optional<DateTime> parse_instant(const std::string& text) {
  try {
    return DateTime::fromisoformat(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TimeSelector to_selector(const TimeValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<DateTime>(&v)) return *d;
  return DateTime::fromisoformat(std::get<std::string>(v));
}

// The points of each member (`assigned[k]`: point k's member, or -1), in
// point order, and the points no member holds. Ranges of points are counted
// and then filled apart: a box query routes a million points.
void group_by_member(const std::vector<std::int64_t>& assigned, std::size_t members, int threads,
                     std::vector<std::vector<std::int64_t>>& per, std::vector<std::size_t>& none) {
  constexpr std::size_t kRange = 65536;
  const std::size_t N = assigned.size(), R = (N + kRange - 1) / kRange, S = members + 1;  // slot S-1: none
  std::vector<std::size_t> at(R * S, 0);  // per range: its count, then its first position, of each slot
  native::detail::parallel_ranges(N, kRange, threads, [&](std::size_t first, std::size_t last) {
    std::size_t* count = at.data() + first / kRange * S;
    for (std::size_t k = first; k < last; ++k)
      ++count[assigned[k] >= 0 ? static_cast<std::size_t>(assigned[k]) : members];
  });
  std::vector<std::size_t> total(S, 0);
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t m = 0; m < S; ++m) {
      const std::size_t count = at[r * S + m];
      at[r * S + m] = total[m];
      total[m] += count;
    }
  per.assign(members, {});
  for (std::size_t m = 0; m < members; ++m) per[m].resize(total[m]);
  none.resize(total[members]);
  native::detail::parallel_ranges(N, kRange, threads, [&](std::size_t first, std::size_t last) {
    std::size_t* next = at.data() + first / kRange * S;
    for (std::size_t k = first; k < last; ++k) {
      if (assigned[k] >= 0) {
        const auto m = static_cast<std::size_t>(assigned[k]);
        per[m][next[m]++] = static_cast<std::int64_t>(k);
      } else {
        none[next[members]++] = k;
      }
    }
  });
}

// Threads of the pool a query with `workers` takes for its own loops:
// every core when it runs in parallel, else the calling thread alone.
int pool_threads(std::int64_t workers) { return workers > 1 ? native::detail::pool_capacity() : 1; }

// An empty time axis has no label to find a date by, nor dates to blend
// between: only frame indices select there.
void refuse_date_on_empty_axis(const TimeValue& v) {
  if (std::holds_alternative<std::int64_t>(v)) return;
  const std::string key = time_key(v);
  throw KeyError("timestamp " + (std::holds_alternative<std::string>(v) ? "'" + key + "'" : key) +
                 " is not in the observed time axis, which is empty; select frames by index");
}

// A member dataset's query options for the collection's times and bands.
QueryOptions member_query_options(const std::vector<TimeValue>& times, const std::vector<std::int64_t>& bands,
                                  bool interpolate) {
  QueryOptions qo;
  std::vector<TimeSelector> sel;
  sel.reserve(times.size());
  for (const TimeValue& v : times) {
    if (interpolate) {
      sel.push_back(to_selector(v));
    } else {
      sel.push_back(std::get<std::int64_t>(v));  // resolve_times left indices only
    }
  }
  qo.time = std::move(sel);
  qo.bands = bands;
  qo.interpolate = interpolate;
  return qo;
}

// The NPY file of a query's `out`: built in a temporary sibling and renamed
// over the target only when complete.
class OutputFile {
 public:
  OutputFile(const fs::path& target, const Shape& shape) : target_(target) {
    const std::string ext = lower(target.extension().string());
    if (ext != ".npy") throw ValueError("the first collection release supports out= only for .npy files");
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    tmp_ = unique_sibling(target);
    // The temporary exists as soon as its creation starts (a full disk is
    // found after it, when its blocks are reserved), before this object
    // is whole and its destructor would run.
    try {
      map_ = std::make_shared<NpyMap>(NpyMap::create(tmp_, NpyDtype::float32, shape));
    } catch (...) {
      std::error_code ec;
      fs::remove(tmp_, ec);
      throw;
    }
    auto v = map_->mutable_view<float>();
    std::fill_n(v.data(), v.size(), kNaN);
  }
  ~OutputFile() {
    if (!committed_) {
      map_.reset();
      std::error_code ec;
      fs::remove(tmp_, ec);
    }
  }
  float* data() { return map_->mutable_view<float>().data(); }
  std::shared_ptr<NpyMap> commit() {
    map_->flush();
    fs::rename(tmp_, target_);
    committed_ = true;
    return map_;
  }

 private:
  fs::path target_, tmp_;
  std::shared_ptr<NpyMap> map_;
  bool committed_ = false;
};

std::int64_t checked_bytes(const Shape& shape) {
  std::int64_t n = 4;
  for (std::size_t d : shape) {
    if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(d))
      return std::numeric_limits<std::int64_t>::max();
    n *= static_cast<std::int64_t>(d);
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Time and band selection
// ---------------------------------------------------------------------------

std::int64_t VESKCollection::timestamp_index(const TimeValue& value) const {
  const auto T = static_cast<std::int64_t>(timestamps_.size());
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    if (*i < 0 || *i >= T) throw IndexError("time index " + std::to_string(*i) + " out of range");
    return *i;
  }
  const std::string key = time_key(value);
  const std::string zkey = replace_all(key, "Z", "+00:00");
  // An exact match anywhere on the axis wins: the same text, the same text
  // up to "Z" / "+00:00", or the same instant (times are naive UTC).
  std::optional<DateTime> instant;
  bool parsed = false;
  for (std::int64_t k = 0; k < T; ++k) {
    const std::string& label = timestamps_[static_cast<std::size_t>(k)];
    if (key == label || zkey == replace_all(label, "Z", "+00:00")) return k;
  }
  for (std::int64_t k = 0; k < T; ++k) {
    if (!parsed) {
      instant = std::holds_alternative<DateTime>(value) ? std::optional(std::get<DateTime>(value)) : parse_instant(key);
      parsed = true;
    }
    if (!instant) break;
    // Only full date-times name an instant; a bare date is a day.
    if (key.size() <= 10) break;
    const std::string& label = timestamps_[static_cast<std::size_t>(k)];
    if (label.size() > 10 && parse_instant(label) == instant) return k;
  }
  for (std::int64_t k = 0; k < T; ++k) {
    const std::string& label = timestamps_[static_cast<std::size_t>(k)];
    if (key.substr(0, 10) == label.substr(0, 10)) return k;
  }
  std::string shown = std::holds_alternative<std::string>(value) ? "'" + key + "'" : key;
  throw KeyError("timestamp " + shown + " is not in the observed time axis");
}

std::vector<TimeValue> VESKCollection::resolve_times(const TimeSelection& time, bool interpolate) const {
  const auto T = static_cast<std::int64_t>(timestamps_.size());
  if (T == 0) {
    // Every date is refused here, a slice's bounds and interpolated dates
    // too, also for a collection without members, which would otherwise
    // answer it with nothing.
    if (std::holds_alternative<std::monostate>(time)) return {std::int64_t{0}};
    if (const auto* s = std::get_if<TimeSlice>(&time)) {
      if (s->start) refuse_date_on_empty_axis(*s->start);
      if (s->stop) refuse_date_on_empty_axis(*s->stop);
      // A slice of indices on an empty axis stands for itself; members read frame 0.
      return {std::int64_t{0}};
    }
    std::vector<TimeValue> values;
    if (const auto* list = std::get_if<std::vector<TimeValue>>(&time)) {
      values = *list;
    } else {
      values = {std::get<TimeValue>(time)};
    }
    for (const TimeValue& v : values) refuse_date_on_empty_axis(v);
    return values;
  }
  std::vector<TimeValue> out;
  if (std::holds_alternative<std::monostate>(time)) {
    for (std::int64_t k = 0; k < T; ++k) out.emplace_back(k);
    return out;
  }
  if (const auto* s = std::get_if<TimeSlice>(&time)) {
    if (interpolate) throw ValueError("slice time selection is only available for observed timestamps");
    const std::int64_t start = s->start ? timestamp_index(*s->start) : 0;
    const std::int64_t stop = s->stop ? timestamp_index(*s->stop) + 1 : T;
    const std::int64_t step = s->step.value_or(1);
    if (step == 0) throw ValueError("slice step cannot be zero");
    for (std::int64_t k = start; step > 0 ? k < stop : k > stop; k += step) out.emplace_back(k);
    return out;
  }
  if (const auto* list = std::get_if<std::vector<TimeValue>>(&time)) {
    if (interpolate) return *list;
    for (const TimeValue& v : *list) out.emplace_back(timestamp_index(v));
    return out;
  }
  const TimeValue& one = std::get<TimeValue>(time);
  if (interpolate) return {one};
  return {timestamp_index(one)};
}

std::vector<std::string> VESKCollection::time_labels(const std::vector<TimeValue>& values, bool interpolate) const {
  std::vector<std::string> out;
  for (const TimeValue& v : values) {
    if (!interpolate && !timestamps_.empty()) {
      const auto* i = std::get_if<std::int64_t>(&v);
      if (!i || *i < 0 || *i >= static_cast<std::int64_t>(timestamps_.size()))
        throw IndexError("time index " + time_key(v) + " out of range");
      out.push_back(timestamps_[static_cast<std::size_t>(*i)]);
    } else {
      out.push_back(time_key(v));
    }
  }
  return out;
}

std::vector<std::int64_t> VESKCollection::resolve_bands(const BandSelection& bands) const {
  const std::vector<std::string> names = band_names();
  const auto B = static_cast<std::int64_t>(names.size());
  std::vector<std::int64_t> out;
  if (std::holds_alternative<std::monostate>(bands)) {
    for (std::int64_t b = 0; b < B; ++b) out.push_back(b);
    return out;
  }
  std::vector<BandValue> list;
  if (const auto* one = std::get_if<BandValue>(&bands)) {
    list.push_back(*one);
  } else {
    list = std::get<std::vector<BandValue>>(bands);
  }
  for (const BandValue& v : list) {
    if (const auto* name = std::get_if<std::string>(&v)) {
      auto it = std::find(names.begin(), names.end(), *name);
      if (it == names.end()) {
        std::string avail = "[";
        for (std::size_t i = 0; i < names.size(); ++i) avail += (i ? ", '" : "'") + names[i] + "'";
        throw KeyError("unknown band '" + *name + "'; available bands: " + avail + "]");
      }
      out.push_back(it - names.begin());
    } else {
      const std::int64_t b = std::get<std::int64_t>(v);
      if (b < 0 || b >= B) throw IndexError("band index " + std::to_string(b) + " out of range");
      out.push_back(b);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Points
// ---------------------------------------------------------------------------

std::pair<NDArray<double>, bool> VESKCollection::normalize_points(NDArray<double> points) {
  if (points.ndim() == 1) {
    if (points.size() != 2) throw ValueError("a point must be an (x, y) pair");
    return {std::move(points).reshaped(Shape{1, 2}), true};
  }
  if (points.ndim() != 2 || points.dim(1) != 2) throw ValueError("points must have shape (N, 2)");
  return {std::move(points), false};
}

std::vector<std::int64_t> VESKCollection::member_indices_for_points(const NDArray<double>& points) const {
  return first_box_holding(bbox_index_, points, pool_threads(workers_));
}

NDArray<float> VESKCollection::query_member_points(const Member& member, const NDArray<double>& points,
                                                   const std::vector<TimeValue>& times,
                                                   const std::vector<std::int64_t>& bands, bool interpolate,
                                                   bool shared_handle) {
  const std::size_t n = points.dim(0), T = times.size(), B = bands.size();
  // Nothing to read: no point, no time or no band selected.
  if (n == 0 || T == 0 || B == 0) return NDArray<float>(Shape{n, T, B}, kNaN);
  std::shared_ptr<VESKDataset> ds = shared_handle ? open_dataset(member) : make_dataset(member);
  return read_member(ds, points, times, bands, interpolate, !shared_handle);
}

NDArray<float> VESKCollection::read_member(std::shared_ptr<VESKDataset> ds, const NDArray<double>& points,
                                           const std::vector<TimeValue>& times, const std::vector<std::int64_t>& bands,
                                           bool interpolate, bool close_after) {
  const std::size_t n = points.dim(0), T = times.size(), B = bands.size();
  if (n == 0 || T == 0 || B == 0) return NDArray<float>(Shape{n, T, B}, kNaN);
  struct Closer {
    std::shared_ptr<VESKDataset>& ds;
    bool own;
    ~Closer() {
      if (own && ds) {
        try {
          ds->close();
        } catch (const std::exception& e) {
          vesk::lib_warn_or_drop("Warning: closing {} failed: {}\n", ds->path().native(), e.what());
        }
      }
    }
  } closer{ds, close_after};
  NDArray<float> values = ds->query(points, member_query_options(times, bands, interpolate));
  if (values.shape() != Shape{n, T, B}) values.reshape(Shape{n, T, B});
  return values;
}

class PointBlockStream final : public QueryBlockStream {
 public:
  // `streamed`: blocks are handed out while later ones are still decoding
  // (on a thread of the stream's own); otherwise the caller's thread does the
  // work when the first block is asked for.
  PointBlockStream(VESKCollection& c, NDArray<double> coords, std::vector<TimeValue> times,
                   std::vector<std::int64_t> bands, bool interpolate, std::int64_t batch_size, std::int64_t workers,
                   bool streamed)
      : streamed_(streamed),
        c_(c),
        coords_(std::move(coords)),
        times_(std::move(times)),
        bands_(std::move(bands)),
        interpolate_(interpolate),
        batch_size_(batch_size),
        workers_(workers) {}
  ~PointBlockStream() override { stop(); }

  std::optional<QueryBlock> next() override {
    if (!started_) start();
    if (!parallel_) {
      if (next_job_ >= jobs_.size()) return std::nullopt;
      const Job& job = jobs_[next_job_++];
      NDArray<float> data =
          c_.query_member_points(c_.members_[job.member], rows(job), times_, bands_, interpolate_, true);
      return QueryBlock(std::move(data), labels_, job.indices);
    }
    if (taken_ >= jobs_.size()) {
      stop();
      return std::nullopt;
    }
    std::size_t k = 0;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return !done_.empty(); });
      k = done_.pop();
    }
    ++taken_;
    if (errors_[k]) {
      stop();  // waits for the running pieces
      taken_ = jobs_.size();
      std::rethrow_exception(errors_[k]);
    }
    // A dataset a worker opened joins the open set for later queries.
    if (opened_[k]) c_.adopt_dataset(c_.members_[jobs_[k].member], std::move(opened_[k]));
    return QueryBlock(std::move(results_[k]), labels_, jobs_[k].indices);
  }

  // Every point's values into `out` (N, times, bands), a point no member
  // holds as NaN. Parallel member work writes its points straight from the
  // workers, without blocks.
  void run_into(float* out) {
    const std::size_t TB = times_.size() * bands_.size();
    direct_ = out;
    if (!started_) start();
    for (std::size_t k : unassigned_) std::fill_n(out + k * TB, TB, kNaN);
    if (!parallel_) {
      while (auto block = next()) {
        const auto& idx = *block->point_indices();
        const float* src = block->data().data();
        for (std::size_t j = 0; j < idx.size(); ++j)
          std::copy_n(src + j * TB, TB, out + static_cast<std::size_t>(idx[j]) * TB);
      }
      return;
    }
    stop();
    for (std::size_t k = 0; k < jobs_.size(); ++k)
      if (errors_[k]) std::rethrow_exception(errors_[k]);
    for (std::size_t k = 0; k < jobs_.size(); ++k)
      if (opened_[k]) c_.adopt_dataset(c_.members_[jobs_[k].member], std::move(opened_[k]));
  }

 private:
  struct Job {
    std::size_t member;
    std::vector<std::int64_t> indices;
  };

  NDArray<double> rows(const Job& job) const {
    NDArray<double> out = NDArray<double>::uninitialized(Shape{job.indices.size(), 2});
    for (std::size_t j = 0; j < job.indices.size(); ++j) {
      out[2 * j] = coords_[2 * static_cast<std::size_t>(job.indices[j])];
      out[2 * j + 1] = coords_[2 * static_cast<std::size_t>(job.indices[j]) + 1];
    }
    return out;
  }

  void start() {
    started_ = true;
    // An empty selection of times or bands reads nothing.
    if (times_.empty() || bands_.empty()) return;
    const int threads = pool_threads(workers_);
    const std::vector<std::int64_t> assigned = first_box_holding(c_.bbox_index_, coords_, threads);
    labels_ = c_.time_labels(times_, interpolate_);
    std::vector<std::vector<std::int64_t>> per;
    group_by_member(assigned, c_.members_.size(), threads, per, unassigned_);
    for (std::size_t i = 0; i < per.size(); ++i) {
      if (per[i].empty()) continue;
      if (workers_ > 1) {
        jobs_.push_back({i, std::move(per[i])});
        continue;
      }
      for (std::size_t s = 0; s < per[i].size(); s += static_cast<std::size_t>(batch_size_)) {
        const std::size_t e = std::min(per[i].size(), s + static_cast<std::size_t>(batch_size_));
        jobs_.push_back({i, std::vector<std::int64_t>(per[i].begin() + static_cast<std::ptrdiff_t>(s),
                                                      per[i].begin() + static_cast<std::ptrdiff_t>(e))});
      }
    }
    if (workers_ <= 1 || jobs_.size() <= 1) return;
    // A selection the members cannot take fails here, on the caller's
    // thread, rather than on the threads that read them.
    member_options_ = member_query_options(times_, bands_, interpolate_);
    parallel_ = true;
    const std::size_t n = jobs_.size();
    results_.resize(n);
    opened_.resize(n);
    cached_.resize(n);
    errors_.resize(n);
    plans_.resize(n);
    done_ = DoneList(n);
    for (std::size_t k = 0; k < n; ++k) {
      // Members already open are shared with the workers (datasets take
      // concurrent queries; shared ownership keeps them alive); the others
      // are opened on the workers, in parallel.
      cached_[k] = c_.cached_dataset(c_.members_[jobs_[k].member]);
    }
    // As many threads as `workers` member workers with their share of the
    // cores each would use.
    const int cores = native::detail::usable_cores();
    const auto w = static_cast<int>(std::min<std::int64_t>(workers_, cores));
    participants_ = std::max(w, (cores / w) * w);
    if (!streamed_) {
      run();
      return;
    }
    runner_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "vesk-query");
      run();
    });
  }

  // The work of every member at once, as pieces of one chunk each on the
  // shared pool: members decode in parallel, and so do the chunks of a
  // member, with no worker waiting on another's part of a member; a member
  // whose last chunk has ended is blended in parts (run_piece_jobs).
  void run() {
    const std::size_t n = jobs_.size();
    const QueryOptions& qo = member_options_;
    PieceJobs work;
    work.plan = [&](std::size_t k) -> std::size_t {
      if (!cancel_) {
        try {
          std::shared_ptr<VESKDataset> ds = cached_[k];
          if (!ds) ds = opened_[k] = c_.make_dataset(c_.members_[jobs_[k].member]);
          // Member datasets read on one thread; a large plan takes the
          // cores the other members' plans leave.
          plans_[k] = ds->plan_query(rows(jobs_[k]), qo, participants_);
        } catch (...) {
          fail(k);
        }
      }
      return plans_[k] ? plans_[k]->pieces() : 0;
    };
    work.run_piece = [&](std::size_t k, std::size_t p) {
      if (cancel_) return;
      try {
        // The pieces already keep the cores busy.
        const native::detail::LoopLimit alone(1);
        plans_[k]->run(p);
      } catch (...) {
        fail(k);
      }
    };
    // A member that failed, or a stream that stopped, has no blend.
    work.finish = [&](std::size_t k) -> std::size_t {
      if (given_up(k)) return 0;
      try {
        if (!direct_) results_[k] = NDArray<float>::uninitialized(plans_[k]->shape());
        return plans_[k]->finish_parts();
      } catch (...) {
        fail(k);
      }
      return 0;
    };
    work.finish_part = [&](std::size_t k, std::size_t p) {
      if (cancel_) return;
      try {
        // Jobs hold different points: threads write apart.
        if (direct_) {
          plans_[k]->finish_part(direct_, jobs_[k].indices, p);
        } else {
          plans_[k]->finish_part(results_[k].data(), {}, p);
        }
      } catch (...) {
        fail(k);
      }
    };
    work.done = [&](std::size_t k) { done(k); };
    // Large plans spread their own work over the threads.
    work.plan_first = std::any_of(jobs_.begin(), jobs_.end(),
                                  [](const Job& j) { return j.indices.size() >= VESKDataset::kLargePlan; });
    run_piece_jobs(n, participants_, work);
  }

  // Job k's result (or error) is ready for next().
  void done(std::size_t k) {
    if (given_up(k)) {
      results_[k] = NDArray<float>();
    } else if (!direct_) {
      try {
        const Shape want{jobs_[k].indices.size(), times_.size(), bands_.size()};
        if (results_[k].shape() != want) results_[k].reshape(want);
      } catch (...) {
        fail(k);
      }
    }
    plans_[k].reset();
    {
      std::lock_guard lock(m_);
      done_.push(k);
    }
    cv_.notify_all();
  }

  // Whether job k failed or the stream stopped: its values are not wanted.
  bool given_up(std::size_t k) {
    std::lock_guard lock(m_);
    return errors_[k] != nullptr || cancel_;
  }

  // Keeps job k's first error (called from a catch block).
  void fail(std::size_t k) {
    std::lock_guard lock(m_);
    if (!errors_[k]) errors_[k] = std::current_exception();
  }

  // Stops handing out pieces and waits for the running ones.
  void stop() {
    cancel_ = true;
    if (runner_.joinable()) runner_.join();
  }

  bool streamed_;
  VESKCollection& c_;
  NDArray<double> coords_;
  std::vector<TimeValue> times_;
  std::vector<std::int64_t> bands_;
  bool interpolate_;
  std::int64_t batch_size_;
  std::int64_t workers_;
  bool started_ = false;
  bool parallel_ = false;
  int participants_ = 1;
  std::vector<std::string> labels_;
  QueryOptions member_options_;  // parallel runs
  std::vector<Job> jobs_;
  std::vector<std::size_t> unassigned_;  // points no member holds
  float* direct_ = nullptr;              // run_into's output
  std::size_t next_job_ = 0;
  std::vector<NDArray<float>> results_;
  std::vector<std::shared_ptr<VESKDataset>> cached_, opened_;
  std::vector<std::unique_ptr<PlannedQuery>> plans_;
  std::vector<std::exception_ptr> errors_;  // guarded by m_
  std::size_t taken_ = 0;
  std::atomic<bool> cancel_{false};
  std::mutex m_;
  std::condition_variable cv_;
  DoneList done_;  // finished jobs, guarded by m_
  std::thread runner_;            // last: joined first
};

QueryResult VESKCollection::query_points(NDArray<double> points, const std::vector<TimeValue>& times,
                                         const std::vector<std::int64_t>& bands, bool interpolate,
                                         std::int64_t batch_size, std::int64_t workers, bool stream,
                                         const std::optional<fs::path>& out) {
  auto [coords, single] = normalize_points(std::move(points));
  const std::size_t N = coords.dim(0), T = times.size(), B = bands.size();
  const Shape full{N, T, B};
  auto it = std::make_unique<PointBlockStream>(*this, std::move(coords), times, bands, interpolate, batch_size, workers,
                                               stream);
  QueryResult r;
  if (stream) {
    r.stream = std::move(it);
    return r;
  }
  Shape shape = full;
  if (single) shape.erase(shape.begin());
  if (T == 1) shape.erase(shape.end() - 2);
  r.shape = shape;
  if (!out) {
    ensure_memory(checked_bytes(full));
    r.array = NDArray<float>::uninitialized(full);
    it->run_into(r.array.data());
    return r;
  }
  OutputFile file(*out, full);
  it->run_into(file.data());
  it.reset();
  r.file = file.commit();
  r.out_path = *out;
  return r;
}

// ---------------------------------------------------------------------------
// Boxes
// ---------------------------------------------------------------------------

std::tuple<std::int64_t, std::int64_t, double, double> VESKCollection::output_grid(
    const std::array<double, 4>& bbox, const std::optional<std::vector<double>>& resolution,
    const std::optional<std::vector<double>>& out_shape) const {
  const auto [west, south, east, north] = bbox;
  if (resolution && out_shape) throw ValueError("provide resolution or out_shape, not both");
  if (out_shape) {
    if (out_shape->size() != 2) throw ValueError("out_shape must hold (height, width)");
    const auto h = static_cast<std::int64_t>(std::trunc((*out_shape)[0]));
    const auto w = static_cast<std::int64_t>(std::trunc((*out_shape)[1]));
    if (h <= 0 || w <= 0) throw ValueError("out_shape must contain positive integers");
    return {h, w, (east - west) / static_cast<double>(w), (north - south) / static_cast<double>(h)};
  }
  double xres = 0, yres = 0;
  if (!resolution) {
    if (!resolution_) throw ValueError("resolution is required for a collection without native resolution");
    std::tie(xres, yres) = *resolution_;
  } else if (resolution->size() == 1) {
    xres = yres = (*resolution)[0];
  } else if (resolution->size() == 2) {
    xres = (*resolution)[0];
    yres = (*resolution)[1];
  } else {
    throw ValueError("resolution must be one number or an (xres, yres) pair");
  }
  if (!(xres > 0) || !(yres > 0)) throw ValueError("resolution must be positive");
  const auto w = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((east - west) / xres)));
  const auto h = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((north - south) / yres)));
  return {h, w, xres, yres};
}

class WindowBlockStream final : public QueryBlockStream {
 public:
  WindowBlockStream(VESKCollection& c, std::array<double, 4> bbox, std::vector<TimeValue> times,
                    std::vector<std::int64_t> bands, bool interpolate, std::int64_t height, std::int64_t width,
                    double xres, double yres, std::vector<double> chunk_shape, std::int64_t workers)
      : c_(c),
        bbox_(bbox),
        times_(std::move(times)),
        bands_(std::move(bands)),
        interpolate_(interpolate),
        H_(height),
        W_(width),
        xres_(xres),
        yres_(yres),
        chunk_shape_(std::move(chunk_shape)),
        workers_(workers) {}

  // Position of the next block: time chunk, row band, column band.
  std::int64_t t0 = 0, row = 0, col = 0;

  std::optional<QueryBlock> next() override {
    if (!started_) {
      started_ = true;
      if (chunk_shape_.size() != 3) throw ValueError("chunk_shape must hold (t_chunk, y_chunk, x_chunk)");
      for (int k = 0; k < 3; ++k)
        cs_[k] = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(chunk_shape_[k])));
      labels_ = c_.time_labels(times_, interpolate_);
    }
    if (ready_.empty()) decode_batch();
    if (ready_.empty()) return std::nullopt;
    auto [block, block_t0] = std::move(ready_.front());
    ready_.pop_front();
    last_t0_ = block_t0;
    return std::move(block);
  }
  std::int64_t last_t0() const { return last_t0_; }

 private:
  struct Window {
    std::int64_t t0, tb, row, col, bh, bw;
  };

  // The next windows of one time chunk, decoded by one point query so that
  // their members and chunks decode in parallel: windows are taken in order
  // until about a million pixels, so that a stream still holds little, and
  // never more than the memory limit allows that point query's result.
  void decode_batch() {
    const auto T = static_cast<std::int64_t>(times_.size());
    if (t0 >= T) return;
    const std::int64_t pixel_bytes = std::min(cs_[0], T - t0) * static_cast<std::int64_t>(bands_.size()) * 4;
    const std::int64_t fit_pixels =
        pixel_bytes > 0 ? c_.memory_limit_ / pixel_bytes : std::numeric_limits<std::int64_t>::max();
    const std::int64_t batch_pixels = std::min(std::int64_t{1} << 20, fit_pixels);
    std::vector<Window> wins;
    std::int64_t pixels = 0;
    const std::int64_t batch_t0 = t0;
    while (t0 == batch_t0 &&
           (wins.empty() || pixels + std::min(cs_[1], H_ - row) * std::min(cs_[2], W_ - col) <= batch_pixels)) {
      const Window w{t0, std::min(cs_[0], T - t0), row, col, std::min(cs_[1], H_ - row), std::min(cs_[2], W_ - col)};
      wins.push_back(w);
      pixels += w.bh * w.bw;
      col += cs_[2];
      if (col >= W_) {
        col = 0;
        row += cs_[1];
        if (row >= H_) {
          row = 0;
          t0 += cs_[0];
        }
      }
    }
    if (pixels > fit_pixels) {
      // The product may not fit 64 bits.
      const std::int64_t need = pixels > std::numeric_limits<std::int64_t>::max() / pixel_bytes
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : pixels * pixel_bytes;
      const Window& w = wins.front();
      throw QueryMemoryError(fmt::format(
          "a query window of {} x {} x {} x {} values requires approximately {}, exceeding the configured {} memory "
          "limit; use a smaller chunk_shape",
          w.tb, w.bh, w.bw, bands_.size(), format_bytes(need), format_bytes(c_.memory_limit_)));
    }
    // Named copies rather than a structured binding: lambdas below capture them.
    const double west = bbox_[0], east = bbox_[2], north = bbox_[3];
    // A parallel query spreads the work around its point query as well:
    // the positions, and the copies into the windows, of a million pixels
    // are milliseconds of one thread.
    const int threads = pool_threads(workers_);
    std::vector<std::size_t> first(wins.size() + 1, 0);  // each window's first pixel in the batch
    for (std::size_t w = 0; w < wins.size(); ++w)
      first[w + 1] = first[w] + static_cast<std::size_t>(wins[w].bh * wins[w].bw);
    // Bands of rows of the windows, the units of that work.
    constexpr std::int64_t kRows = 32;
    std::vector<std::pair<std::size_t, std::int64_t>> bands_of_rows;
    for (std::size_t w = 0; w < wins.size(); ++w)
      for (std::int64_t i = 0; i < wins[w].bh; i += kRows) bands_of_rows.emplace_back(w, i);
    NDArray<double> pts = NDArray<double>::uninitialized(Shape{static_cast<std::size_t>(pixels), 2});
    native::detail::parallel_for(bands_of_rows.size(), threads, [&](int, std::size_t u) {
      const auto [wi, i0] = bands_of_rows[u];
      const Window& w = wins[wi];
      for (std::int64_t i = i0; i < std::min(w.bh, i0 + kRows); ++i) {
        const double y = north - (static_cast<double>(w.row + i) + 0.5) * yres_;
        std::size_t at = first[wi] + static_cast<std::size_t>(i * w.bw);
        for (std::int64_t j = 0; j < w.bw; ++j, ++at) {
          pts[2 * at] = west + (static_cast<double>(w.col + j) + 0.5) * xres_;
          pts[2 * at + 1] = y;
        }
      }
    });
    const std::int64_t tb = wins.front().tb;
    const std::vector<TimeValue> btimes(times_.begin() + batch_t0, times_.begin() + batch_t0 + tb);
    const std::vector<std::string> blabels(labels_.begin() + batch_t0, labels_.begin() + batch_t0 + tb);
    QueryResult pr = c_.query_points(std::move(pts), btimes, bands_, interpolate_, std::max<std::int64_t>(4096, pixels),
                                     workers_, false, std::nullopt);
    // (pixels, tb, B) -> per window (tb, bh, bw, B)
    const std::size_t B = bands_.size(), TB = static_cast<std::size_t>(tb);
    std::vector<NDArray<float>> data;
    for (const Window& w : wins)
      data.push_back(
          NDArray<float>::uninitialized(Shape{TB, static_cast<std::size_t>(w.bh), static_cast<std::size_t>(w.bw), B}));
    native::detail::parallel_for(bands_of_rows.size(), threads, [&](int, std::size_t u) {
      const auto [wi, i0] = bands_of_rows[u];
      const Window& w = wins[wi];
      const auto P = static_cast<std::size_t>(w.bh * w.bw);
      const float* src = pr.array.data() + first[wi] * TB * B;
      float* dst = data[wi].data();
      const auto p0 = static_cast<std::size_t>(i0 * w.bw),
                 p1 = static_cast<std::size_t>(std::min(w.bh, i0 + kRows) * w.bw);
      for (std::size_t p = p0; p < p1; ++p)
        for (std::size_t t = 0; t < TB; ++t) std::copy_n(src + (p * TB + t) * B, B, dst + (t * P + p) * B);
    });
    for (std::size_t wi = 0; wi < wins.size(); ++wi) {
      const Window& w = wins[wi];
      const std::array<double, 4> bounds{
          west + static_cast<double>(w.col) * xres_, north - static_cast<double>(w.row + w.bh) * yres_,
          std::min(west + static_cast<double>(w.col + w.bw) * xres_, east), north - static_cast<double>(w.row) * yres_};
      ready_.emplace_back(
          QueryBlock(std::move(data[wi]), blabels, std::nullopt, QueryBlock::Window{w.col, w.row, w.bw, w.bh}, bounds),
          w.t0);
    }
  }

  std::deque<std::pair<QueryBlock, std::int64_t>> ready_;  // decoded blocks and their first time
  VESKCollection& c_;
  std::array<double, 4> bbox_;
  std::vector<TimeValue> times_;
  std::vector<std::int64_t> bands_;
  bool interpolate_;
  std::int64_t H_, W_;
  double xres_, yres_;
  std::vector<double> chunk_shape_;
  std::int64_t workers_;
  bool started_ = false;
  std::int64_t cs_[3] = {1, 1, 1};
  std::vector<std::string> labels_;
  std::int64_t last_t0_ = 0;
};

QueryResult VESKCollection::query_bbox(const std::vector<double>& box, const std::vector<TimeValue>& times,
                                       const std::vector<std::int64_t>& bands, const CollectionQuery& q,
                                       std::int64_t workers) {
  if (box.size() != 4) throw ValueError("bbox must hold four values (west, south, east, north)");
  const std::array<double, 4> bbox{box[0], box[1], box[2], box[3]};
  if (!(bbox[0] < bbox[2]) || !(bbox[1] < bbox[3])) throw ValueError("bbox must be (west, south, east, north)");
  // Named copies rather than a structured binding: lambdas below capture them.
  const auto grid = output_grid(bbox, q.resolution, q.out_shape);
  const auto H = std::get<0>(grid);
  const auto W = std::get<1>(grid);
  const auto xres = std::get<2>(grid);
  const auto yres = std::get<3>(grid);
  const std::size_t T = times.size(), B = bands.size();
  const Shape full{T, static_cast<std::size_t>(H), static_cast<std::size_t>(W), B};
  auto it = std::make_unique<WindowBlockStream>(*this, bbox, times, bands, q.interpolate, H, W, xres, yres,
                                                q.chunk_shape, workers);
  QueryResult r;
  if (q.stream) {
    r.stream = std::move(it);
    return r;
  }
  r.shape = full;
  if (T == 1) r.shape.erase(r.shape.begin());
  // The windows tile the whole output, every time slot included: draining
  // them writes every value.
  auto drain = [&](float* out) {
    const std::size_t HW = static_cast<std::size_t>(H * W);
    const int threads = pool_threads(workers);
    while (auto block = it->next()) {
      // Each block's times are the slots it was computed for, so a time
      // selected twice fills both of its slots.
      const std::size_t t0 = static_cast<std::size_t>(it->last_t0());
      const QueryBlock::Window win = *block->window();  // col_off, row_off, width, height
      const std::int64_t col = win[0], row = win[1], bw = win[2], bh = win[3];
      const float* src = block->data().data();
      const std::size_t tb = block->times().size(), rows = static_cast<std::size_t>(bh);
      native::detail::parallel_ranges(tb * rows, 32, threads, [&](std::size_t a, std::size_t e) {
        for (std::size_t k = a; k < e; ++k) {
          const std::size_t t = k / rows, i = k % rows;
          float* dst = out + ((t0 + t) * HW + (static_cast<std::size_t>(row) + i) * static_cast<std::size_t>(W) +
                              static_cast<std::size_t>(col)) *
                                 B;
          std::copy_n(src + k * static_cast<std::size_t>(bw) * B, static_cast<std::size_t>(bw) * B, dst);
        }
      });
    }
  };
  if (!q.out) {
    ensure_memory(checked_bytes(full));
    r.array = NDArray<float>::uninitialized(full);
    drain(r.array.data());
    return r;
  }
  OutputFile file(*q.out, full);
  drain(file.data());
  r.file = file.commit();
  r.out_path = *q.out;
  return r;
}

// ---------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------

QueryResult VESKCollection::query(const CollectionQuery& q) {
  if (q.points.has_value() == q.bbox.has_value()) throw ValueError("provide exactly one of points= or bbox=");
  if (q.stream && q.out) throw ValueError("stream=True and out= cannot be used together");
  if (q.batch_size <= 0) throw ValueError("batch_size must be positive");
  const std::int64_t workers = q.workers.value_or(workers_);
  if (workers <= 0) throw ValueError("workers must be positive");
  if (mode_ != "native_cpu" && workers > 1)
    throw ValueError("parallel member queries currently require mode='native_cpu'");
  const std::vector<TimeValue> times = resolve_times(q.time, q.interpolate);
  const std::vector<std::int64_t> bands = resolve_bands(q.bands);
  if (q.points) {
    if (q.resolution || q.out_shape) throw ValueError("resolution and out_shape are only valid for bbox queries");
    return query_points(*q.points, times, bands, q.interpolate, q.batch_size, workers, q.stream, q.out);
  }
  return query_bbox(*q.bbox, times, bands, q, workers);
}

std::shared_ptr<VESKDataset> VESKCollection::cached_dataset(const Member& member) const {
  const std::string key = path_key(member.href);
  for (const auto& [k, ds] : datasets_)
    if (k == key) return ds;
  return nullptr;
}

void VESKCollection::adopt_dataset(const Member& member, std::shared_ptr<VESKDataset> ds) {
  if (cached_dataset(member)) return;  // ours is dropped (and closed) by its last holder
  datasets_.emplace_back(path_key(member.href), std::move(ds));
  while (static_cast<std::int64_t>(datasets_.size()) > max_open_) drop_dataset(datasets_.front().first);
}

// ---------------------------------------------------------------------------
// Prefetch
// ---------------------------------------------------------------------------

std::int64_t VESKCollection::prefetch(const CollectionPrefetch& p) {
  if (p.points.has_value() == p.bbox.has_value()) throw ValueError("provide exactly one of points= or bbox=");
  const std::int64_t workers = p.workers.value_or(workers_);
  if (workers <= 0) throw ValueError("workers must be positive");
  if (mode_ != "native_cpu" && workers > 1)
    throw ValueError("parallel model prefetch currently requires mode='native_cpu'");
  struct Job {
    std::size_t member;
    std::optional<NDArray<double>> points;
    std::optional<BBox> bbox;
  };
  std::vector<Job> jobs;
  if (p.points) {
    auto [coords, single] = normalize_points(*p.points);
    (void)single;
    const auto assigned = member_indices_for_points(coords);
    for (std::size_t i = 0; i < members_.size(); ++i) {
      std::vector<std::size_t> mine;
      for (std::size_t k = 0; k < assigned.size(); ++k)
        if (assigned[k] == static_cast<std::int64_t>(i)) mine.push_back(k);
      if (mine.empty()) continue;
      NDArray<double> rows(Shape{mine.size(), 2});
      for (std::size_t j = 0; j < mine.size(); ++j) rows(j, 0) = coords(mine[j], 0), rows(j, 1) = coords(mine[j], 1);
      jobs.push_back({i, std::move(rows), std::nullopt});
    }
  } else {
    if (p.bbox->size() != 4) throw ValueError("bbox must hold four values (west, south, east, north)");
    const auto& b = *p.bbox;
    if (!(b[0] < b[2]) || !(b[1] < b[3])) throw ValueError("bbox must be (west, south, east, north)");
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const auto& m = members_[i].bbox;
      const BBox o{std::max(m[0], b[0]), std::max(m[1], b[1]), std::min(m[2], b[2]), std::min(m[3], b[3])};
      if (o[0] < o[2] && o[1] < o[3]) jobs.push_back({i, std::nullopt, o});
    }
  }
  std::vector<std::int64_t> counts(jobs.size(), 0);
  auto warm = [&](std::size_t k) {
    std::shared_ptr<VESKDataset> ds = make_dataset(members_[jobs[k].member]);
    try {
      counts[k] =
          ds->prefetch({.points = jobs[k].points, .bbox = jobs[k].bbox, .time = p.time, .interpolate = p.interpolate});
    } catch (...) {
      ds->close();
      throw;
    }
    ds->close();
  };
  if (workers == 1 || jobs.size() < 2) {
    for (std::size_t k = 0; k < jobs.size(); ++k) warm(k);
  } else {
    JobPool pool("vesk-prefetch", workers, jobs.size(), warm);
    for (std::size_t done = 0; done < jobs.size(); ++done) {
      auto [k, err] = pool.next_done();
      if (err) break;
    }
    pool.shutdown();
    for (std::size_t k = 0; k < jobs.size(); ++k)
      if (auto e = pool.error(k)) std::rethrow_exception(e);
  }
  std::int64_t total = 0;
  for (std::int64_t c : counts) total += c;
  return total;
}

}  // namespace vesk
