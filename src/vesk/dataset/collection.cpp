/*
 * Holds a set of georeferenced containers that share one CRS, pixel size, pixel grid, band names
 * and time axis, and keeps that set in a JSON file. Adding turns patterns, directories and paths
 * into files, opens each one, compares it with the shared properties and records its box, shape,
 * size and modification time; the first member sets those properties. The members are then sorted,
 * and the path lookup and box table derived from them, so this must follow a change of the member
 * list. Loading reads only the JSON; a container is opened on demand, checked against its record
 * and kept in a short list of recently used datasets. These datasets share one reader pool, and
 * one path key ties together a member, its open dataset and its cached readers.
 */
#include "vesk/dataset/collection.hpp"

#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/text.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/gdal_io.hpp"
#include "vesk/native/work_pool.hpp"
#include "vesk/reader/container_check.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Absolute bound on the two off-diagonal terms of the transform, not scaled by the pixel size.
constexpr double kRotationTol = 1e-12;
// Absolute bound, in CRS units per pixel, used both when a file is added and when a member is
// opened.
constexpr double kResolutionTol = 1e-12;
// Members whose origins differ by more than this fraction of a pixel do not
// share one pixel grid.
constexpr double kAlignTol = 1e-6;

std::string squote(const std::string& s) { return "'" + s + "'"; }
// An absent value prints as None without quotes, so a message can tell it from a text that reads
// 'None'.
std::string printed(const std::optional<std::string>& s) { return s ? squote(*s) : "None"; }

std::string tuple_text(std::initializer_list<double> values) {
  std::string out = "(";
  bool first = true;
  for (double v : values) {
    if (!first) out += ", ";
    out += float_repr(v);
    first = false;
  }
  return out + ")";
}

// The size test keeps the root: "/" stays "/", while "/a/b//" becomes "/a/b".
std::string drop_trailing_sep(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Repeated separators, "." components and a trailing separator dropped;
// ".." and links stay as written.
std::string clean_absolute(const std::string& p) {
  // Each kept part is written with a slash in front, so the input must already be absolute:
  // "/a//b/./c/" gives "/a/b/c", but a relative "a/b" would turn into "/a/b".
  std::string out;
  std::size_t i = 0;
  while (i < p.size()) {
    // After the last separator find() returns npos; clamping it to the size makes the rest of the
    // text the last part, and i = j + 1 then ends the loop.
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out += "/" + part;
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}

// Modification time in nanoseconds since the epoch. stat() follows links, so a link reports its
// target's time, and a failure of whatever kind is thrown as a missing file.
std::int64_t file_mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw FileNotFoundError(p.string());
  // The seconds are made 64 bits wide before the multiplication, so the product is not computed in
  // a narrower time type.
  return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

Json json_number_list(const std::vector<double>& v) {
  Json a = Json::array();
  for (double x : v) a.push_back(x);
  return a;
}

double as_number(const Json& v, const std::string& what) {
  if (!v.is_number()) throw TypeError(what + " must be a number, got " + json_dumps(v));
  return v.get<double>();
}

// A whole number (an integral float included) that fits 64 bits.
std::int64_t as_integer(const Json& v, const std::string& what) {
  // Unsigned values are tested first: one above the signed maximum would change its value when
  // read as a signed 64-bit number.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ValueError(what + " is out of range: " + json_dumps(v));
    return v.get<std::int64_t>();
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  const double d = as_number(v, what);
  // NaN fails the comparison with its own truncation and infinity fails the size bound. The bound
  // 9.2e18 lies just under 2^63 (about 9.223e18), so the cast below stays in range. 3.0 is taken
  // as 3, 3.5 is refused.
  if (!(d == std::trunc(d) && std::fabs(d) < 9.2e18))
    throw ValueError(what + " must be a whole number, got " + json_dumps(v));
  return static_cast<std::int64_t>(d);
}

std::string int_list_text(const std::vector<std::int64_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

std::string text_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + squote(v[i]);
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------------------
// Module helpers
// ---------------------------------------------------------------------------

namespace collection_detail {

// Falls back to 4 GiB when the system cannot tell. Zero free pages is a valid answer and gives 0,
// which the callers' lower bounds then absorb.
std::int64_t available_memory_bytes() {
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages < 0 || page <= 0) return 4 * GIB;
  return static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(page);
}

// Turns a limit given as nothing, a count or a text into a positive number of bytes, or throws.
// `available` matters only when no value is given, and `option` is the name shown in the messages.
std::int64_t parse_memory_limit(const ByteLimit& value, std::int64_t available, std::string_view option) {
  const std::string name(option);
  // The default is a quarter of the available memory, held between 256 MiB and 8 GiB: 16 GiB
  // available gives 4 GiB, 64 GiB gives 8 GiB, and 512 MiB gives 256 MiB rather than 128 MiB.
  if (std::holds_alternative<std::monostate>(value))
    return std::max<std::int64_t>(268435456, std::min<std::int64_t>(available / 4, 8 * GIB));
  if (std::holds_alternative<bool>(value)) throw TypeError(name + " must be a byte count or a string such as '4 GiB'");
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    if (*i <= 0) throw ValueError(name + " must be positive, got " + std::to_string(*i));
    return *i;
  }
  std::string shown;
  std::string text;
  // A floating-point number goes through the same text path as a string. 1.5 carries no unit, so
  // it fails the digits-only test further down and is refused as invalid.
  if (const auto* d = std::get_if<double>(&value)) {
    text = float_repr(*d);
    shown = text;
  } else {
    text = std::get<std::string>(value);
    shown = squote(text);
  }
  // Case and spaces carry no meaning: " 4 GiB " is read as "4gib".
  std::string t = lower(strip(text));
  t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
  // "b" has to stay last, because the other suffixes end in b too: tried first, it would match
  // "4gib" and leave "4gi" as the number. The forms with an i are powers of 1024, those without
  // are powers of 1000.
  static const std::pair<const char*, std::int64_t> units[] = {
      {"kib", 1024}, {"mib", 1048576}, {"gib", GIB}, {"kb", 1000}, {"mb", 1000000}, {"gb", 1000000000}, {"b", 1}};
  for (const auto& [suffix, mult] : units) {
    const std::string s(suffix);
    if (t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0) {
      const std::string num = t.substr(0, t.size() - s.size());
      double v = 0.0;
      std::size_t used = 0;
      try {
        // stod stops at the first character it cannot use, so `used` must equal the whole length.
        // "1.5gib" leaves "1.5", all 3 characters used, and gives 1610612736 bytes; "1x5gib" uses
        // 1 of 3 and is refused.
        v = std::stod(num, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (num.empty() || used != num.size() || !std::isfinite(v))
        throw ValueError("could not convert string to float: " + squote(num) + " (" + name + " " + shown + ")");
      if (v <= 0) throw ValueError(name + " must be positive, got " + shown);
      const double bytes = v * static_cast<double>(mult);
      // Checked before the cast, since converting a double beyond the 64-bit range is undefined.
      if (bytes >= 9.2e18) throw ValueError(name + " is too large: " + shown);
      // Truncated to 0 bytes it would refuse every query (or cache nothing)
      // while 0 itself is refused.
      if (bytes < 1.0) throw ValueError(name + " must be at least one byte, got " + shown);
      return static_cast<std::int64_t>(bytes);
    }
  }
  // No unit matched, so the text must be a plain whole number of bytes, with an optional sign.
  std::int64_t v = 0;
  std::size_t used = 0;
  bool ok = !t.empty();
  if (ok) {
    std::size_t k = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    // stoll alone would accept "12abc" as 12, so the digits are checked first. A lone sign fails
    // because no digit follows it.
    ok = k < t.size() && std::all_of(t.begin() + static_cast<std::ptrdiff_t>(k), t.end(),
                                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (ok) {
      try {
        v = std::stoll(t, &used);
      } catch (const std::exception&) {
        // A run of digits too long for 64 bits makes stoll throw, and is reported as invalid like
        // other unreadable text.
        ok = false;
      }
    }
  }
  if (!ok) throw ValueError("invalid " + name + ": " + shown);
  // "-5" and "0" pass the digit test and are refused here, with a message about the sign rather
  // than the form.
  if (v <= 0) throw ValueError(name + " must be positive, got " + shown);
  return v;
}

// The GPU modes get a fixed 1 GiB. Otherwise it is a quarter of the available memory, between 1
// and 4 GiB: 8 GiB available gives 2 GiB, 2 GiB available gives 1 GiB.
std::int64_t default_cache_limit(const std::string& mode, std::int64_t available) {
  if (mode == "native_wgpu" || mode == "native_cuda") return GIB;
  return std::min<std::int64_t>(std::max<std::int64_t>(available / 4, GIB), 4 * GIB);
}

// Only "native_cpu" gets more than one worker by default, up to 4. A core count of 0 is taken as
// unknown and counts as 1.
std::int64_t default_workers(const std::string& mode, unsigned cpu_count) {
  if (mode != "native_cpu") return 1;
  return std::min<std::int64_t>(cpu_count == 0 ? 1 : cpu_count, 4);
}

// Picks the largest binary unit that the value reaches: 1536 prints as "1.5 KiB", 1023 as "1023
// B".
std::string format_bytes(std::int64_t value) {
  const double v = static_cast<double>(value);
  if (value >= GIB) return fmt::format("{:.2f} GiB", v / static_cast<double>(GIB));
  if (value >= 1048576) return fmt::format("{:.1f} MiB", v / 1048576.0);
  if (value >= 1024) return fmt::format("{:.1f} KiB", v / 1024.0);
  return std::to_string(value) + " B";
}

// Expands patterns and directories, keeps the .vesk files and returns them as resolved paths
// without duplicates. The pattern test comes first, so an entry holding *, ? or [ is handed to
// glob() and not looked up as a literal path.
std::vector<fs::path> as_paths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> collected;
  for (const fs::path& entry : paths) {
    const std::string text = entry.string();
    if (text.find_first_of("*?[") != std::string::npos) {
      glob_t g{};
      // A pattern that matches nothing returns a nonzero code and adds no path; add() reports it
      // if nothing else was found either.
      if (::glob(text.c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) collected.emplace_back(g.gl_pathv[i]);
      }
      ::globfree(&g);
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(entry, ec)) {
      for (const auto& de : fs::directory_iterator(entry, ec)) {
        const std::string name = de.path().filename().string();
        // Only the directory's own entries are looked at, not its subdirectories. FNM_PERIOD keeps
        // names with a leading dot from matching the star.
        if (::fnmatch("*.vesk", name.c_str(), FNM_PERIOD) == 0) collected.push_back(de.path());
      }
      continue;
    }
    collected.push_back(entry);
  }
  std::map<std::string, fs::path> by_key;
  for (const fs::path& p : collected) {
    // Applies to all three sources, so a plain path with another extension is dropped here without
    // an error of its own.
    if (lower(p.extension().string()) != ".vesk") continue;
    std::error_code ec;
    // The weak form accepts a path that does not exist, so a missing file still reaches add(),
    // which refuses it by name. Resolving links lets two routes to one file meet under one key.
    fs::path resolved = fs::weakly_canonical(fs::absolute(p), ec);
    if (ec) resolved = fs::absolute(p).lexically_normal();
    by_key[lower(resolved.string())] = resolved;  // a later path replaces an earlier one
  }
  // The map hands the paths out ordered by their lower-cased text, so the result does not depend
  // on the order of the arguments or of the directory listing.
  std::vector<fs::path> out;
  for (auto& [key, p] : by_key) out.push_back(p);
  return out;
}

// Returns (min x, min y, max x, max y). All four corners are mapped because the row step is
// usually negative: a 100 by 100 image with 10-unit pixels and origin (500, 2000) has its second
// row of corners at y = 1000, giving (500, 1000, 1500, 2000).
std::array<double, 4> meta_bbox(const Meta& meta) {
  if (!meta.transform) throw CoordinateError("collection members must contain a geospatial transform");
  const double w = static_cast<double>(meta.width());
  const double h = static_cast<double>(meta.height());
  double xs[4], ys[4];
  const std::pair<double, double> corners[4] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
  for (int k = 0; k < 4; ++k)
    std::tie(xs[k], ys[k]) = meta.transform->map_pixel_to_world(corners[k].first, corners[k].second);
  return {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
          *std::max_element(ys, ys + 4)};
}

// `records` cut or filled with empty records to `n`.
Json fitted(Json records, std::int64_t n) {
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // size and make the filling loop run on.
  const auto want = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
  if (records.size() > want) records.erase(records.begin() + static_cast<std::ptrdiff_t>(want), records.end());
  while (records.size() < want) records.push_back(Json::object());
  return records;
}

// The band records the collection keeps of a container: one for each band
// of its shape, the container's own where it has one and an empty record
// for a band past them (all of them for a container without band
// information; band_names calls such bands B1, B2, ...), so that a point is
// answered with every band, as a read of the container answers it. Records
// past the bands are unused.
Json band_records(const Meta& meta) {
  Json own = Json::array();
  for (const BandInfo& b : meta.bands) own.push_back(b.to_dict());
  return fitted(std::move(own), meta.n_bands());
}

// The "name" of each record, null where it has none.
std::vector<Json> record_name_values(const Json& records) {
  // A record without a name and one whose name is null come out the same, so the comparisons built
  // on this treat them as equal.
  std::vector<Json> out;
  for (const Json& b : records) out.push_back(b.contains("name") ? b["name"] : Json(nullptr));
  return out;
}

// Whether a collection listing the band records `listed` takes a container:
// the names are those of the records the collection keeps of it or, as a
// collection file saved by an earlier build lists them, of the container's
// own records however many ("bands": [] for a container without band
// information).
bool bands_agree(const Json& listed, const Meta& meta) {
  // Names are compared by position, so the same names in another order do not agree. For a
  // container of three bands without band records, both [null, null, null] and the empty list are
  // accepted.
  const std::vector<Json> names = record_name_values(listed);
  if (names == record_name_values(band_records(meta))) return true;
  Json own = Json::array();
  for (const BandInfo& b : meta.bands) own.push_back(b.to_dict());
  return names == record_name_values(own);
}

// Each record's "name" as the collection file's messages show it.
std::vector<std::string> record_names(const Json& records) {
  // For messages only: a missing name shows as None and a name that is no text as its JSON form,
  // so that a refusal can print whatever the file holds.
  std::vector<std::string> out;
  for (const Json& b : records) {
    out.push_back(!b.contains("name")     ? std::string("None")
                  : b["name"].is_string() ? b["name"].get<std::string>()
                                          : json_dumps(b["name"]));
  }
  return out;
}

// Reduces the three forms of a time to one text. The integer 3 and the text "3" give the same key.
std::string time_key(const TimeValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return std::get<DateTime>(value).isoformat();
}

}  // namespace collection_detail

using namespace collection_detail;

// The keys are those that read_collection_file looks up again. The href goes out as stored; save()
// replaces it with one relative to the collection file where it can.
Json CollectionMember::to_dict() const {
  Json j = Json::object();
  j["id"] = id;
  j["href"] = href;
  j["bbox"] = json_number_list({bbox[0], bbox[1], bbox[2], bbox[3]});
  Json s = Json::array();
  for (std::int64_t v : shape) s.push_back(v);
  j["shape"] = s;
  j["size_bytes"] = size_bytes;
  j["modified_ns"] = modified_ns;
  return j;
}

// The view is built on a raw pointer into the file's data or the array, so it must not be used
// after the result that owns them is gone.
ArrayView<const float> QueryResult::values() const {
  if (stream) throw ValueError("a streamed query result has no gathered values; iterate its blocks");
  const float* p = file ? file->view<float>().data() : array.data();
  return ArrayView<const float>(p, shape);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

VESKCollection::VESKCollection(std::optional<fs::path> path, const CollectionOptions& o) {
  // Tested before the casts further down, because converting NaN or infinity to an integer is
  // undefined.
  if (o.max_open && !std::isfinite(*o.max_open)) throw TypeError("max_open must be a number");
  if (o.workers && !std::isfinite(*o.workers)) throw TypeError("workers must be a number");
  mode_ = o.mode;
  const bool gpu = mode_ == "native_wgpu" || mode_ == "native_cuda";
  // The system is asked at most once, and only if a default depends on it, so two defaults are
  // derived from the same figure.
  std::optional<std::int64_t> avail;
  auto available = [&] {
    if (!avail) avail = available_memory_bytes();
    return *avail;
  };
  // An explicit limit is parsed with 0 as the available memory, since that argument is only read
  // when no value was given.
  memory_limit_ = std::holds_alternative<std::monostate>(o.memory_limit) ? parse_memory_limit({}, available())
                                                                         : parse_memory_limit(o.memory_limit, 0);
  if (!std::holds_alternative<std::monostate>(o.cache_limit)) {
    cache_limit_ = parse_memory_limit(o.cache_limit, 0, "cache_limit");
  } else {
    cache_limit_ = gpu ? GIB : default_cache_limit(mode_, available());
  }
  // Fractions are cut off before the check: 2.9 means 2, while 0.5 becomes 0 and is refused. At
  // least one open dataset is needed, or open_dataset would drop the one it just opened.
  max_open_ = o.max_open ? static_cast<std::int64_t>(std::trunc(*o.max_open)) : (gpu ? 2 : 8);
  if (max_open_ <= 0) throw ValueError("max_open must be positive");
  workers_ = o.workers ? static_cast<std::int64_t>(std::trunc(*o.workers))
                       : default_workers(mode_, static_cast<unsigned>(native::detail::usable_cores()));
  if (workers_ <= 0) throw ValueError("workers must be positive");
  // One pool serves all members, so the cache limit is a budget for the collection as a whole and
  // not for each container.
  reader_pool_ = std::make_shared<ChunkReaderPool>(cache_limit_);
  if (path) load_into(*path);
}

VESKCollection VESKCollection::load(const fs::path& path, const CollectionOptions& options) {
  return VESKCollection(path, options);
}

// An exception leaving a destructor would end the program, so a failed close is only reported.
VESKCollection::~VESKCollection() {
  try {
    close();
  } catch (const std::exception& e) {
    vesk::lib_warn_or_drop("Warning: closing the collection failed: {}\n", e.what());
  }
}

VESKCollection::VESKCollection(VESKCollection&&) noexcept = default;
VESKCollection& VESKCollection::operator=(VESKCollection&&) noexcept = default;

// ---------------------------------------------------------------------------
// Index and properties
// ---------------------------------------------------------------------------

void VESKCollection::rebuild_index() {
  // The order by id fixes the positions that the lookup and the box table below refer to, so both
  // have to be built after the sort.
  std::stable_sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) { return a.id < b.id; });
  // Passing through a map leaves the pairs ordered by path key; if two members share a key, the
  // later position wins.
  std::map<std::string, std::size_t> lookup;
  for (std::size_t i = 0; i < members_.size(); ++i) lookup[path_key(members_[i].href)] = i;
  member_lookup_.assign(lookup.begin(), lookup.end());
  // Row i holds the box of members_[i], with the columns in the order west, south, east, north.
  NDArray<double> idx(Shape{members_.size(), 4});
  for (std::size_t i = 0; i < members_.size(); ++i)
    for (std::size_t k = 0; k < 4; ++k) idx(i, k) = members_[i].bbox[k];
  bbox_index_ = std::move(idx);
}

// An unnamed band is called by its place counted from 1: the records {"name": "red"} and {} give
// "red" and "B2". A name that is no text is shown as JSON.
std::vector<std::string> VESKCollection::band_names() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bands_.size(); ++i) {
    const Json& b = bands_[i];
    if (b.contains("name")) {
      out.push_back(b["name"].is_string() ? b["name"].get<std::string>() : json_dumps(b["name"]));
    } else {
      out.push_back("B" + std::to_string(i + 1));
    }
  }
  return out;
}

// The union of the member boxes, read from the table that rebuild_index fills, so it is only right
// once the index matches the members. Boxes (0, 0, 10, 10) and (20, 5, 30, 15) give (0, 0, 30,
// 15).
std::optional<std::array<double, 4>> VESKCollection::bounds() const {
  if (members_.empty()) return std::nullopt;
  std::array<double, 4> b{bbox_index_(0, 0), bbox_index_(0, 1), bbox_index_(0, 2), bbox_index_(0, 3)};
  for (std::size_t i = 1; i < members_.size(); ++i) {
    b[0] = std::min(b[0], bbox_index_(i, 0));
    b[1] = std::min(b[1], bbox_index_(i, 1));
    b[2] = std::max(b[2], bbox_index_(i, 2));
    b[3] = std::max(b[3], bbox_index_(i, 3));
  }
  return b;
}

// The key is formed from the text alone: ".." is folded and links are not followed, so a missing
// file has a key too. A relative path is taken from the current directory.
std::string VESKCollection::path_key(const fs::path& path) {
  return drop_trailing_sep(fs::absolute(path).lexically_normal().string());
}

// ---------------------------------------------------------------------------
// Acceptance
// ---------------------------------------------------------------------------

bool VESKCollection::same_crs(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  // Two missing CRS texts agree with each other; a missing one never agrees with a present one.
  if (!left) return !right;
  if (!right) return false;
  if (*left == *right) return true;
  // The texts come from containers and collection files: parsed with file
  // and network access off, so a "CRS" naming a path is not opened.
  // A text that is no CRS only makes the answer false: GDAL need not print.
  struct Quiet {
    // The destructor restores the previous handler on each way out, including the early return
    // when a text cannot be parsed.
    Quiet() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~Quiet() { CPLPopErrorHandler(); }
  } quiet;
  OGRSpatialReference a, b;
  try {
    a = interop_detail::parse_crs(*left);
    b = interop_detail::parse_crs(*right);
  } catch (const ValueError&) {
    return false;
  }
  // Geographic systems that differ only in whether latitude or longitude comes first count as the
  // same.
  const char* const options[] = {"CRITERION=EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS",
                                 "IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
  return a.IsSame(&b, options) != 0;
}

// Throws if the file cannot join the collection; otherwise the shared properties are set or
// updated. add() calls this before the file is entered in members_, and undoes the changes made
// here if a later file fails.
void VESKCollection::accept_metadata(const Meta& meta, const fs::path& path) {
  const std::string where = path.string();
  if (!meta.transform) throw CoordinateError("collection members must contain a geospatial transform");
  const Affine& tr = *meta.transform;
  // The off-diagonal terms must be practically zero, because the pixel size is read from the
  // diagonal terms alone and the grid test treats x and y separately.
  auto small = [](double v) { return std::isfinite(v) && std::fabs(v) <= kRotationTol; };
  if (!small(tr.b()) || !small(tr.d()))
    throw CoordinateError(where + ": rotated transforms are not supported in collections");
  // Magnitudes only, as the row step is negative in an image whose first row is the northern one.
  const std::pair<double, double> res{std::fabs(tr.a()), std::fabs(tr.e())};
  Json bands = band_records(meta);
  std::vector<std::string> times;
  // A container without time values leaves the list empty, which later matches only a collection
  // whose list is empty as well.
  if (meta.time && meta.time->values) times = *meta.time->values;

  // The first member sets the properties the others are held to. Refreshing the only member does
  // not come this way, since it is still in the list, so its new content must match the old
  // properties.
  if (members_.empty()) {
    crs_ = meta.crs;
    resolution_ = res;
    bands_ = std::move(bands);
    timestamps_ = std::move(times);
    return;
  }
  if (!same_crs(crs_, meta.crs))
    throw ValueError(where + ": CRS " + printed(meta.crs) + " does not match collection CRS " + printed(crs_));
  const auto agrees = [](double x, double y) { return std::fabs(x - y) <= kResolutionTol; };
  // A collection file may hold members but no resolution; nothing can then be compared, and the
  // new file is refused.
  if (!resolution_ || !agrees(resolution_->first, res.first) || !agrees(resolution_->second, res.second)) {
    throw ValueError(where + ": resolution " + tuple_text({res.first, res.second}) + " does not match " +
                     (resolution_ ? tuple_text({resolution_->first, resolution_->second}) : std::string("None")));
  }
  // One pixel grid: origins differ by whole pixels. Compared with a member
  // other than this very file (a refresh of the only member has no peer).
  const std::string key = path_key(path);
  for (const Member& m : members_) {
    if (path_key(m.href) == key) continue;
    // One other member is enough to stand for the grid, so the loop ends after the first that is
    // not this file.
    const auto box = meta_bbox(meta);
    // The offset between the two origins counted in pixels. With 10-unit pixels, west edges at 530
    // and 500 give 3, which is accepted; 535 and 500 give 3.5, which is refused.
    const double fx = (box[0] - m.bbox[0]) / res.first;
    const double fy = (box[3] - m.bbox[3]) / res.second;
    // Written as "not within the tolerance" so that a NaN offset, for which each comparison is
    // false, is refused.
    if (!(std::fabs(fx - std::round(fx)) <= kAlignTol) || !(std::fabs(fy - std::round(fy)) <= kAlignTol)) {
      throw ValueError(where + ": pixel grid origin " + tuple_text({tr.c(), tr.f()}) +
                       " is offset from the collection grid by a fraction of a pixel");
    }
    break;
  }
  if (!bands_agree(bands_, meta)) throw ValueError(where + ": band names do not match the collection");
  // The labels must be equal in number, text and order, because a frame is found by its position
  // in this one shared list.
  if (times != timestamps_) throw ValueError(where + ": time axis does not match the collection");
  // A list in an earlier build's form takes a record for each band from now
  // on, so that every band of the members is answered.
  bands_ = fitted(std::move(bands_), meta.n_bands());
}

// ---------------------------------------------------------------------------
// Adding and removing
// ---------------------------------------------------------------------------

std::int64_t VESKCollection::add(const std::vector<fs::path>& paths) {
  // An empty result means that nothing had the right extension or matched. A plain .vesk path that
  // does not exist is still in the list and fails in the loop below.
  const std::vector<fs::path> files = as_paths(paths);
  if (files.empty()) {
    std::string shown;
    if (paths.size() == 1) {
      shown = squote(paths[0].string());
    } else {
      shown = "[";
      for (std::size_t i = 0; i < paths.size(); ++i) shown += (i ? ", " : "") + squote(paths[i].string());
      shown += "]";
    }
    throw FileNotFoundError("no .vesk files matched " + shown);
  }
  // Everything is changed on copies and swapped in at the end, so a failing
  // file leaves the collection exactly as it was.
  std::vector<Member> saved_members = members_;
  // The loop changes the live properties file by file, since each file is compared with those
  // accepted before it; these copies are what the catch block puts back.
  const auto saved_crs = crs_;
  const auto saved_res = resolution_;
  const Json saved_bands = bands_;
  const auto saved_times = timestamps_;
  // The positions stay valid during the loop because members are only replaced in place or
  // appended; sorting waits for rebuild_index. New files need no entry, as as_paths has already
  // removed duplicates.
  std::map<std::string, std::size_t> lookup(member_lookup_.begin(), member_lookup_.end());
  std::vector<std::string> changed;  // refreshed members whose file changed
  std::int64_t count = 0;
  try {
    for (const fs::path& file : files) {
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) throw FileNotFoundError(file.string());
      Member rec;
      {
        // The container lives only in this inner block, so it is released before the file's size
        // and time are read.
        Container c(file);
        const Meta& meta = c.meta;
        // What opening the member to read refuses is refused here: an
        // infinite or NaN transform would give it a box of NaN that routes
        // no point, frames without dates an axis no date selects, and the
        // collection file saved would hold a member no read could open.
        check_opening(c, file);
        rec.bbox = meta_bbox(meta);
        accept_metadata(meta, file);
        rec.shape = meta.shape;
      }
      // The id is the file name without its extension: "/data/a/x.vesk" and "/data/b/x.vesk" both
      // become "x", and the second is refused below.
      rec.id = file.stem().string();
      rec.href = file.string();
      rec.size_bytes = static_cast<std::int64_t>(fs::file_size(file));
      rec.modified_ns = file_mtime_ns(file);
      const std::string key = path_key(rec.href);
      if (auto it = lookup.find(key); it != lookup.end()) {
        Member& old = members_[it->second];
        // Content is judged by size and modification time alone. A refresh with both unchanged
        // keeps the open dataset and the cached readers.
        if (old.size_bytes != rec.size_bytes || old.modified_ns != rec.modified_ns) changed.push_back(key);
        old = rec;
      } else {
        for (const Member& m : members_)
          if (m.id == rec.id)
            throw ValueError("duplicate member id " + squote(rec.id) + "; rename one file or remove the old member");
        members_.push_back(rec);
      }
      // Counts the files handled, so refreshed members are included along with new ones.
      ++count;
    }
  } catch (...) {
    // The lookup and the box table need no restoring: they are rebuilt only after the loop has
    // succeeded, so they still describe the old list.
    members_ = std::move(saved_members);
    crs_ = saved_crs;
    resolution_ = saved_res;
    bands_ = saved_bands;
    timestamps_ = saved_times;
    throw;
  }
  rebuild_index();
  // A changed file must never be answered from the model of its old content.
  for (const std::string& key : changed) {
    // The dataset and the pool's readers are stored under the same key, and both have to go: the
    // readers live in the shared pool and not in the dropped dataset alone.
    drop_dataset(key);
    reader_pool_->invalidate_source(key);
  }
  return count;
}

void VESKCollection::drop_dataset(const std::string& key) {
  for (auto it = datasets_.begin(); it != datasets_.end(); ++it) {
    if (it->first != key) continue;
    // Moved out before the entry is erased, so the use count below shows this local pointer plus
    // holders outside the list.
    std::shared_ptr<VESKDataset> ds = std::move(it->second);
    // The key may be a reference into the entry erased here, as close() and open_dataset pass the
    // front entry's own key. It must not be read after this line.
    datasets_.erase(it);
    // A query still holding it closes it when it lets go.
    if (ds.use_count() == 1) ds->close();
    return;
  }
}

// Takes either an id or a path and removes the first member that fits; false means that none did.
bool VESKCollection::remove(const std::string& member) {
  const std::string key = path_key(member);
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->id != member && path_key(it->href) != key) continue;
    // Taken before the erase, which invalidates the iterator.
    const std::string mkey = path_key(it->href);
    members_.erase(it);
    drop_dataset(mkey);
    reader_pool_->invalidate_source(mkey);
    rebuild_index();
    // With no member left there is nothing to agree with, so the shared properties are cleared and
    // the next file added may set different ones.
    if (members_.empty()) {
      crs_.reset();
      resolution_.reset();
      bands_ = Json::array();
      timestamps_.clear();
    }
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Collection file
// ---------------------------------------------------------------------------

std::string VESKCollection::serialize_href(const fs::path& path, const fs::path& base) {
  // Below the collection's directory the path is stored relative, so both can be moved together:
  // base "/data" and "/data/a/x.vesk" give "a/x.vesk". "/other/x.vesk" would need "../" and is
  // kept as it stands, as is a path that has no relative form.
  const fs::path rel = path.lexically_relative(base);
  const std::string r = rel.string();
  if (r.empty() || r == ".." || r.rfind("../", 0) == 0) return path.string();
  return r;
}

// Without a path the file last loaded or saved is written again. The target becomes the remembered
// path only once the write has succeeded.
fs::path VESKCollection::save(std::optional<fs::path> path) {
  fs::path target;
  if (path) {
    // Resolved in the same way as the paths from as_paths, so that members below the target's
    // directory are recognised as such.
    target = fs::weakly_canonical(fs::absolute(*path));
  } else if (path_) {
    target = *path_;
  } else {
    throw ValueError("provide a path the first time a collection is saved");
  }
  Json members = Json::array();
  for (const Member& m : members_) {
    Json j = m.to_dict();
    j["href"] = serialize_href(m.href, target.parent_path());
    members.push_back(std::move(j));
  }
  Json doc = Json::object();
  doc["format"] = std::string(COLLECTION_FORMAT);
  doc["version"] = std::string(COLLECTION_VERSION);
  doc["crs"] = crs_ ? Json(*crs_) : Json(nullptr);
  doc["resolution"] = resolution_ ? json_number_list({resolution_->first, resolution_->second}) : Json(nullptr);
  doc["bands"] = bands_;
  Json ts = Json::array();
  for (const auto& t : timestamps_) ts.push_back(t);
  doc["timestamps"] = ts;
  const auto b = bounds();
  // Written for readers of the file; loading does not use it and computes the bounds from the
  // member boxes.
  doc["bounds"] = b ? json_number_list({(*b)[0], (*b)[1], (*b)[2], (*b)[3]}) : Json(nullptr);
  doc["members"] = std::move(members);
  const std::string text = json_dumps(doc, 2);
  fs::create_directories(target.parent_path());
  atomic_write(target, text);  // a temporary sibling, removed on failure
  path_ = target;
  return target;
}

// Checks that the file is JSON and of the right format before its content is read, so an unrelated
// JSON file is reported as no collection and not as a faulty one.
void VESKCollection::load_into(const fs::path& path) {
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
  std::ifstream f(resolved, std::ios::binary);
  if (!f) throw FileNotFoundError("no such collection file: " + resolved.string());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The messages below name the file themselves; the others get it from
  // the prefix.
  const std::string named = "collection file " + resolved.string() + ": ";
  const Json doc = with_error_prefix(named, [&] { return json_loads(text); });
  if (!doc.is_object()) throw TypeError("collection file " + resolved.string() + " does not hold a JSON object");
  if (!doc.contains("format") || doc["format"] != Json(std::string(COLLECTION_FORMAT)))
    throw ValueError("not a VESK collection: " + resolved.string());
  with_error_prefix(named, [&] { read_collection_file(doc, resolved); });
}

void VESKCollection::read_collection_file(const Json& doc, const fs::path& resolved) {
  // The version may be a text or a number. "1.0" and the number 1.2 pass the test for a leading
  // "1.", while the integer 1 prints as "1" and is refused, as is a file without a version.
  std::string version;
  if (doc.contains("version")) {
    const Json& v = doc["version"];
    if (v.is_string()) {
      version = v.get<std::string>();
    } else if (v.is_number_float()) {
      version = float_repr(v.get<double>());
    } else {
      version = json_dumps(v);
    }
  }
  if (version.rfind("1.", 0) != 0) throw ValueError("unsupported VESK collection version: " + squote(version));

  // Everything is read and checked before the collection changes.
  auto array_of = [&](const char* key) -> Json {
    // A missing list counts as empty, but one that is present and null is refused.
    if (!doc.contains(key)) return Json::array();
    const Json& v = doc[key];
    if (!v.is_array()) throw TypeError(std::string("key \"") + key + "\" must be an array, got " + json_dumps(v));
    return v;
  };
  std::optional<std::string> crs;
  if (doc.contains("crs") && !doc["crs"].is_null()) {
    if (!doc["crs"].is_string()) throw TypeError("key \"crs\" must be a text or null, got " + json_dumps(doc["crs"]));
    crs = doc["crs"].get<std::string>();
  }
  std::optional<std::pair<double, double>> res;
  if (doc.contains("resolution")) {
    const Json& r = doc["resolution"];
    // Null, an empty list and false all mean that no resolution is recorded. Other values, 0
    // included, must pass the checks below.
    const bool truthy = !(r.is_null() || (r.is_array() && r.empty()) || (r.is_boolean() && !r.get<bool>()));
    if (truthy) {
      if (!r.is_array() || r.size() != 2)
        throw ValueError("key \"resolution\" must hold two numbers, got " + json_dumps(r));
      res = std::pair{as_number(r[0], "resolution"), as_number(r[1], "resolution")};
      if (!(std::isfinite(res->first) && res->first > 0 && std::isfinite(res->second) && res->second > 0))
        throw ValueError("resolution must hold two positive numbers, got " + json_dumps(r));
    }
  }
  const Json bands = array_of("bands");
  for (const Json& b : bands)
    if (!b.is_object()) throw TypeError("bands must be objects, got " + json_dumps(b));
  std::vector<std::string> times;
  // A label that is no text is kept as its JSON form, so the number 2020 becomes "2020" and is
  // compared as text from then on.
  for (const Json& t : array_of("timestamps")) times.push_back(t.is_string() ? t.get<std::string>() : json_dumps(t));
  std::vector<Member> members;
  const Json listed = array_of("members");
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Json& m = listed[i];
    // Every fault of a member names it: by its id, or by its place in the
    // list while it has none.
    const std::string place = "members[" + std::to_string(i) + "]";
    if (!m.is_object()) throw TypeError(place + " must be an object, got " + json_dumps(m));
    if (!m.contains("id")) throw KeyError(place + " has no \"id\"");
    Member rec;
    rec.id = m["id"].is_string() ? m["id"].get<std::string>() : json_dumps(m["id"]);
    const std::string member = "member " + squote(rec.id);
    for (const char* k : {"href", "bbox", "shape"})
      if (!m.contains(k)) throw KeyError(member + " has no \"" + k + "\"");
    const std::string where = member + ": ";
    if (!m["href"].is_string()) throw TypeError(where + "href must be a text");
    // A relative href counts from the directory of the collection file, not from the current one,
    // which is the reverse of serialize_href. An absolute one is only tidied as text, without
    // following links.
    fs::path href(m["href"].get<std::string>());
    // Read-only use: a member path is only ever opened to read a container.
    href = href.is_relative() ? fs::weakly_canonical(resolved.parent_path() / href)
                              : fs::path(clean_absolute(href.string()));
    rec.href = href.string();
    if (!m["bbox"].is_array() || m["bbox"].size() != 4)
      throw ValueError(where + "bbox must hold four numbers, got " + json_dumps(m["bbox"]));
    for (std::size_t k = 0; k < 4; ++k) rec.bbox[k] = as_number(m["bbox"][k], where + "bbox");
    if (!m["shape"].is_array()) throw TypeError(where + "shape must be an array, got " + json_dumps(m["shape"]));
    for (const Json& s : m["shape"]) rec.shape.push_back(as_integer(s, where + "shape"));
    // 0 stands for a size that was not recorded. It differs from the size of a file with content,
    // so a later add() of that file treats it as changed.
    rec.size_bytes = m.contains("size_bytes") ? as_integer(m["size_bytes"], where + "size_bytes") : 0;
    rec.modified_ns = m.contains("modified_ns") ? as_integer(m["modified_ns"], where + "modified_ns") : 0;
    // Values no container can have: the member's box routes the points and
    // its record is what a refresh compares, so they are refused here
    // rather than met in a query.
    const auto& b = rec.bbox;
    // An empty box, with equal edges, is allowed; reversed edges are not. The order west, south,
    // east, north is the one meta_bbox produces.
    if (!(std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3])) || b[0] > b[2] ||
        b[1] > b[3])
      throw ValueError(where + "bbox must be four finite numbers (west, south, east, north), got " +
                       json_dumps(m["bbox"]));
    if (std::any_of(rec.shape.begin(), rec.shape.end(), [](std::int64_t v) { return v < 0; }))
      throw ValueError(where + "shape must hold sizes of 0 or more, got " + json_dumps(m["shape"]));
    if (rec.size_bytes < 0)
      throw ValueError(where + "size_bytes must be 0 or more, got " + json_dumps(m["size_bytes"]));
    members.push_back(std::move(rec));
  }
  // No container has been opened up to here: the records are taken as listed, and check_member
  // compares each with its file when the member is opened.
  path_ = resolved;
  crs_ = crs;
  resolution_ = res;
  // An earlier build saved "bands": [] for members without band records:
  // they are read with a record for each band of their shape, the last
  // entry of the [frames, rows, columns, bands] every writer records.
  bands_ = bands.empty() && !members.empty() && members.front().shape.size() == 4
               ? fitted(bands, members.front().shape[3])
               : bands;
  timestamps_ = std::move(times);
  members_ = std::move(members);
  rebuild_index();
}

// ---------------------------------------------------------------------------
// Open members, memory guard, lifecycle
// ---------------------------------------------------------------------------

std::shared_ptr<VESKDataset> VESKCollection::make_dataset(const Member& member) const {
  // Opens the container on the shared pool and checks it before handing it out, so a caller does
  // not receive a dataset that disagrees with the collection.
  DatasetOptions o;
  o.mode = mode_;
  o.reader_pool = reader_pool_;
  // Must be the key that add() and remove() pass to invalidate_source, or their calls would miss
  // the readers of this dataset.
  o.source_key = path_key(member.href);
  // The pool's byte budget bounds the readers, not a per-member count.
  o.max_cached_readers = std::numeric_limits<std::int32_t>::max();
  o.threads = 1;
  auto ds = std::make_shared<VESKDataset>(member.href, o);
  try {
    check_member(member, *ds);
  } catch (...) {
    // The dataset has not been entered in the open list yet, so nothing else would close it
    // explicitly.
    ds->close();
    throw;
  }
  return ds;
}

// A container may have changed since it was recorded, while the collection goes on using the
// recorded box, shape and labels. A difference is therefore refused at opening, with both values
// in the message.
void VESKCollection::check_member(const Member& member, const VESKDataset& ds) const {
  const Meta& meta = ds.meta();
  // Always throws, so the lines after a call can rely on the condition that was tested.
  const auto refuse = [&](const std::string& field, const std::string& detail) {
    throw ValueError(member.href + ": collection member " + squote(member.id) +
                     " does not match the collection: " + field + ": " + detail);
  };
  const auto both = [](const std::string& mine, const std::string& theirs) {
    return mine + " in the container, " + theirs + " in the collection";
  };
  if (!same_crs(crs_, meta.crs)) refuse("crs", both(printed(meta.crs), printed(crs_)));
  if (!meta.transform) throw CoordinateError("collection members must contain a geospatial transform");
  const std::pair<double, double> res{std::fabs(meta.transform->a()), std::fabs(meta.transform->e())};
  const auto agrees = [](double x, double y) { return std::fabs(x - y) <= kResolutionTol; };
  if (!resolution_ || !agrees(resolution_->first, res.first) || !agrees(resolution_->second, res.second)) {
    refuse("resolution",
           both(tuple_text({res.first, res.second}),
                resolution_ ? tuple_text({resolution_->first, resolution_->second}) : std::string("None")));
  }
  if (!bands_agree(bands_, meta)) {
    refuse("bands", both(text_list(record_names(band_records(meta))), text_list(record_names(bands_))));
  }
  // Frames are found by their labels: the collection's must be the
  // container's, in the same order, or a date would select another frame.
  const std::vector<std::string>& times = ds.timestamps();
  // The lengths are compared first so that the loop below can index both lists.
  if (times.size() != timestamps_.size()) {
    refuse("timestamps", both(std::to_string(times.size()) + " frames", std::to_string(timestamps_.size())));
  }
  for (std::size_t t = 0; t < times.size(); ++t)
    if (times[t] != timestamps_[t])
      refuse("timestamps", "frame " + std::to_string(t) + " is " + both(squote(times[t]), squote(timestamps_[t])));
  if (meta.shape != member.shape) refuse("shape", both(int_list_text(meta.shape), int_list_text(member.shape)));
  const auto box = meta_bbox(meta);
  for (std::size_t k = 0; k < 4; ++k) {
    // Even positions are x edges and odd ones y edges, each measured with its own pixel size. With
    // 10-unit pixels an edge may differ by 1e-5 units.
    const double pixel = k % 2 == 0 ? res.first : res.second;
    if (!(std::fabs(box[k] - member.bbox[k]) <= kAlignTol * pixel))
      refuse("bbox", both(tuple_text({box[0], box[1], box[2], box[3]}),
                          tuple_text({member.bbox[0], member.bbox[1], member.bbox[2], member.bbox[3]})));
  }
}

std::shared_ptr<VESKDataset> VESKCollection::open_dataset(const Member& member) {
  const std::string key = path_key(member.href);
  for (auto it = datasets_.begin(); it != datasets_.end(); ++it) {
    if (it->first != key) continue;
    // The list runs from the least to the most recently used. splice() moves the entry to the back
    // without copying it or reopening the dataset.
    datasets_.splice(datasets_.end(), datasets_, it);
    return datasets_.back().second;
  }
  std::shared_ptr<VESKDataset> ds = make_dataset(member);
  // Entered only after it opened successfully, so a failure evicts nothing. Eviction then starts
  // at the front: with a limit of 2 and [a, b] open, using a gives [b, a], and opening c drops b.
  // A dropped dataset that a query still holds is not closed here, so the limit bounds this list
  // and not the datasets in use.
  datasets_.emplace_back(key, ds);
  while (static_cast<std::int64_t>(datasets_.size()) > max_open_) drop_dataset(datasets_.front().first);
  return ds;
}

// The keys come in the order of eviction, the next one to be dropped first.
std::vector<std::string> VESKCollection::open_dataset_keys() const {
  std::vector<std::string> out;
  for (const auto& [k, d] : datasets_) out.push_back(k);
  return out;
}

// Only compares an estimate with the limit and reserves nothing, so it has to be called before the
// output is allocated. An output of exactly the limit is allowed.
void VESKCollection::ensure_memory(std::int64_t output_bytes) const {
  if (output_bytes > memory_limit_) {
    throw QueryMemoryError("query output requires approximately " + format_bytes(output_bytes) +
                           ", exceeding the configured " + format_bytes(memory_limit_) +
                           " memory limit; use stream=True, specify out='result.npy', reduce the spatial "
                           "resolution, or query a shorter time range");
  }
}

Json VESKCollection::cache_info() const { return reader_pool_->info(); }

// The datasets are let go before the pool they read through is closed.
void VESKCollection::close() {
  while (!datasets_.empty()) drop_dataset(datasets_.front().first);
  // The pointer is null in a collection that was moved from, whose destructor still calls this.
  if (reader_pool_) reader_pool_->close();
}

std::string VESKCollection::info() const {
  std::string out = "VESKCollection: " + (path_ ? path_->string() : std::string("<unsaved>"));
  auto line = [&](const std::string& label, const std::string& value) {
    std::string l = "  " + label + ":";
    // Pads the label to 17 columns so that the values line up. resize() also shortens, so a label
    // of more than 14 characters would lose its end; "memory limit" takes 15 columns with indent
    // and colon.
    l.resize(17, ' ');
    out += "\n" + l + value;
  };
  line("members", std::to_string(members_.size()));
  const auto b = bounds();
  line("bounds", b ? tuple_text({(*b)[0], (*b)[1], (*b)[2], (*b)[3]}) : "None");
  line("crs", crs_ ? *crs_ : "None");
  line("resolution", resolution_ ? tuple_text({resolution_->first, resolution_->second}) : "None");
  std::string names;
  for (const auto& n : band_names()) names += (names.empty() ? "" : ", ") + n;
  line("bands", names);
  line("timestamps", std::to_string(timestamps_.size()));
  line("memory limit", format_bytes(memory_limit_));
  const Json ci = cache_info();
  // The used part is the pool's own figure and covers all members together, as the limit does.
  line("model cache", format_bytes(ci.at("resident_bytes").get<std::int64_t>()) + "/" + format_bytes(cache_limit_));
  line("open files", std::to_string(datasets_.size()) + "/" + std::to_string(max_open_));
  line("workers", std::to_string(workers_));
  return out;
}

}  // namespace vesk
