// The band record's standard name and the time record's "dates_only" flag
// survive meta.json, are written only when set, and documents written before
// them still read.

#include <gtest/gtest.h>

#include "vesk/core/errors.hpp"
#include "vesk/format/meta.hpp"

namespace vesk {
namespace {

TEST(MetaLabels, StandardNameAndDatesOnlyRoundTripAndAreOptional) {
  BandInfo b{.name = "pr", .unit = "kg m^-2"};
  b.standard_name = "precipitation_amount";
  const Json bd = b.to_dict();
  EXPECT_EQ(bd.at("standard_name"), "precipitation_amount");
  EXPECT_EQ(BandInfo::from_dict(bd), b);

  TimeInfo t;
  t.values = std::vector<std::string>{"2024-01-10T10:30:00Z"};
  t.dates_only = true;
  const Json td = t.to_dict();
  EXPECT_EQ(td.at("dates_only"), true);
  EXPECT_EQ(TimeInfo::from_dict(td), t);

  // Unset: no key; a document without the keys reads as unset.
  b.standard_name.reset();
  t.dates_only = false;
  EXPECT_FALSE(b.to_dict().contains("standard_name"));
  EXPECT_FALSE(t.to_dict().contains("dates_only"));
  const Meta old = Meta::from_json(std::string_view(
      R"({"format": "vesk", "version": "0.9", "shape": [1, 2, 2, 1], "axes": ["time", "y", "x", "band"],
          "dtype": "float32", "bands": [{"name": "B1"}], "time": {"values": ["2024-01-10 10:30:00"]}})"));
  EXPECT_FALSE(old.bands.at(0).standard_name.has_value());
  EXPECT_FALSE(old.time->dates_only);
  EXPECT_FALSE(old.transform.has_value());

  EXPECT_THROW(TimeInfo::from_dict(Json::object({{"dates_only", "yes"}})), TypeError);
}

}  // namespace
}  // namespace vesk
