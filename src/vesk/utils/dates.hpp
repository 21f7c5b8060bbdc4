#pragma once

// The library's one notion of time: dates read from raster file names, and
// normalised time, the position of a date between a dataset's global start
// and end dates as a fraction in [0, 1].

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/core/datetime.hpp"

namespace vesk {

// The date-time carried by a file name, or nothing when the name carries none.
// Five forms are looked for anywhere in the text, in this order, and the first
// form present decides: "_DYYYYMMDDTHHMMSS_" (that date and time),
// "_DYYYYMMDD_", "YYYY-MM-DD" and any eight consecutive digits YYYYMMDD (that
// day at 10:30:00); then "AYYYYDDD" (year and day of year, as in
// "MOD13Q1.A2004001.tif", that day at 10:30:00). A form that is present but holds an impossible date or time
// is a ValueError that names it ("the date '2024-02-30' in the file name is impossible (...)"); later forms are
// not tried. The text is searched whole, so
// pass a base name, not a path.
std::optional<DateTime> extract_date_from_filename(std::string_view filename);

// Whether the date extract_date_from_filename reads from the name carries a
// time of day of its own ("_DYYYYMMDDTHHMMSS_"); the other forms give a day,
// whose 10:30:00 is a default nobody observed.
bool filename_has_time_of_day(std::string_view filename);

// The reference date of CF time units ("<unit> since <reference>") as a UTC
// clock time, read as CF readers read it: year, month and day of one to four,
// two and two digits ("2000-1-1"), then optionally "T" or blanks and a time
// of day of one or two digits per field ("0:0:0", "00:00:00.0"; minutes and
// seconds may be left out; a fraction is kept to the microsecond), then
// optionally "Z", "UTC" or a UTC offset ("+00:00", "-0530", "+5"), blanks
// allowed before it, which is taken off. Anything else, or an impossible date
// or time, is a ValueError.
DateTime cf_reference_date(std::string_view reference);

// (dt - start) / (end - start) in seconds, clamped to [0, 1]; 0.0 when the
// range is empty. Absent bounds are 2024-01-01 10:30:00 and 2025-01-01
// 10:30:00. A date outside the range prints one warning line first.
// The bounds normalize_time uses when none are given.
const DateTime& default_start();
const DateTime& default_end();

// (dt - start) / (end - start) in seconds, not clamped; 0.0 when the range is
// empty. Where readers list a frame's time: a range that misses the frames
// still gives each date its own.
double time_position(const DateTime& dt, const DateTime& start, const DateTime& end);

double normalize_time(const DateTime& dt, const std::optional<DateTime>& global_start_date = std::nullopt,
                      const std::optional<DateTime>& global_end_date = std::nullopt);

// The normalised times of the frames a run trains, over the global range
// (absent bounds as for normalize_time). Training places a frame by its
// normalised time alone, so two frames of different dates that the range
// clamps onto one end would train, and decode, as one frame: that is a
// ValueError naming the range, two such dates and the bounds that keep every
// frame apart. A frame clamped alone onto an end is kept, with a warning that
// names the range and the bound that would keep its place.
std::vector<double> normalize_frame_times(const std::vector<DateTime>& dates,
                                          const std::optional<DateTime>& global_start_date = std::nullopt,
                                          const std::optional<DateTime>& global_end_date = std::nullopt);

// Refuses a given global range whose end lies before its start, naming both
// dates: it would place every frame at one of its ends. Loaders call it before
// they read anything.
void check_global_range(const std::optional<DateTime>& global_start_date,
                        const std::optional<DateTime>& global_end_date);

// The time axis of the year-file layouts: each file holds a year of 73
// frames, five days apart from 1 January at 00:00:00.
inline constexpr int kYearFileFrames = 73;
inline constexpr int kYearFileStepDays = 5;
// Appends the frames of `year` (1 to 9999, else a ValueError) to `dates`.
void append_year_file_dates(std::int64_t year, std::vector<DateTime>& dates);
// Whether `stamps` are such years in ascending order.
bool is_year_file_time_axis(const std::vector<DateTime>& stamps);

// The frame whose time lies nearest `t`, of `times` in frame order (the
// first, lowest index, of equally near ones, equal up to the rounding of
// the times, so that an instant halfway between two frames takes the
// earlier): the one tie rule of every read by time that takes a frame's
// mask and residuals, on normalised times or on seconds. nullopt when
// `times` is empty or `t` is NaN.
std::optional<std::int64_t> nearest_frame(const std::vector<double>& times, double t);

// A normalised time as a decimal year for display: 2000 plus the elapsed
// seconds over the range divided by 365.25 days. Not clamped.
double denormalize_time_to_year_fraction(double t_val, const DateTime& global_start_date,
                                         const DateTime& global_end_date);

}  // namespace vesk
