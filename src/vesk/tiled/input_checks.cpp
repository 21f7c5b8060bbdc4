#include "vesk/tiled/input_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vesk/core/errors.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/encoder/training/native_training.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/utils/dates.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

bool name_holds_no_date(const fs::path& file) {
  try {
    return !extract_date_from_filename(file.filename().string());
  } catch (const ValueError&) {
    return true;  // date-like digits that are no date: the file counts as undated
  }
}

}  // namespace

void check_frame_dates(const fs::path& input_path, const std::vector<DateTime>& dates,
                       const std::vector<fs::path>* files) {
  std::vector<std::pair<DateTime, std::size_t>> sorted;
  for (std::size_t i = 0; i < dates.size(); ++i) sorted.emplace_back(dates[i], i);
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].first != sorted[i - 1].first) continue;
    const std::size_t a = sorted[i - 1].second, b = sorted[i].second;
    const std::string when = sorted[i].first.isoformat();
    if (!files || files->size() != dates.size()) {
      throw ValueError(fmt::format("{}: frames {} and {} share the date {}; every frame needs its own time",
                                   input_path.string(), a, b, when));
    }
    const fs::path& fa = (*files)[a];
    const fs::path& fb = (*files)[b];
    std::string undated;
    // With no dated file to borrow from, every file was given one date, the
    // one they share: there is no neighbour to name.
    if (std::all_of(files->begin(), files->end(), name_holds_no_date)) {
      undated = fmt::format("; no file in the folder has a date in its name, so each was given the date {}", when);
    } else {
      for (const fs::path* f : {&fa, &fb}) {
        if (name_holds_no_date(*f)) {
          undated += fmt::format("; {} has no date in its name and was given the date of a neighbouring file",
                                 f->filename().string());
        }
      }
    }
    throw ValueError(
        fmt::format("{}: files {} and {} (frames {} and {}) share the date {}{}; every frame needs its "
                    "own time: give each file a date in its name or move it out of the folder",
                    input_path.string(), fa.filename().string(), fb.filename().string(), a, b, when, undated));
  }
}

void check_every_frame_reads(DataSource& src) {
  for (std::int64_t t = 0; t < src.T; ++t) (void)src.read_window(t, 0, 1, 0, 1);
}

void check_run_settings(const EncodeTiledOptions& options) {
  if (options.params_override && options.params_override->is_object()) {
    const Json& o = *options.params_override;
    for (const auto& [key, v] : o.items()) {
      // Numbers keep their truth value, as the chunk trainings read them.
      if (is_flag_setting(key) && !v.is_null() && !v.is_number()) read_flag(v, "params_override \"" + key + "\"");
    }
    // Every chunk trains with a native trainer; what it cannot run would
    // stop the run only once the first chunk was read.
    Json asked = Json::object();
    for (const char* key : {"enable_deformation", "temporal_mode"}) {
      if (o.contains(key) && !o[key].is_null()) asked[key] = o[key];
    }
    try {
      validate_native_config(asked);
    } catch (const NativeCapabilityError& e) {
      throw NativeCapabilityError(fmt::format("params_override {}: {}", json_dumps(asked), e.what()));
    }
  }
  // The trainers read the cap only when the first chunk starts training; a
  // value they would refuse is refused here by the same reading (on a CPU
  // trainer nothing but the cap is read).
  (void)native_training_batch_size({.device = "cpu"}, 1);
}

}  // namespace vesk
