// The whole-number settings of VESKConfig: the epoch counts of the early stop
// and the importance refresh are plain int64 settings that callers use as
// integers, a count past what an int64 holds is held at the largest one (which
// means never) and saved as it, and a number past an int64 given to any other
// setting is judged as the number it is, never as a wrapped negative one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "encoder/compressor_test_util.hpp"
#include "support/printed.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/encoder/config.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::error_text;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;
constexpr std::uint64_t kLargestUnsigned = std::numeric_limits<std::uint64_t>::max();

using Count = std::optional<std::int64_t>;
static_assert(std::is_same_v<decltype(VESKConfig::early_stop_patience), Count>);
static_assert(std::is_same_v<decltype(VESKConfig::early_stop_warmup_epochs), Count>);
static_assert(std::is_same_v<decltype(VESKConfig::imp_refresh_epochs), Count>);

// What callers of the configuration write with these counts, each of the
// type it has on int64 settings: a count class that converts to and from an
// integer makes the conditional ambiguous, gives std::max and std::clamp two
// types to deduce, takes no ++ or *=, no place in a Json, and is passed to
// printf as an object.
template <class C>
concept UsedAsIntegers = requires(C& c, const C& k, std::int64_t n, Json& j, bool x) {
  { k.early_stop_patience ? *k.early_stop_patience : 5 } -> std::same_as<std::int64_t>;
  { x ? *k.early_stop_warmup_epochs : 0 } -> std::same_as<std::int64_t>;
  { std::max(*k.early_stop_patience, n) } -> std::same_as<const std::int64_t&>;
  { std::clamp(*k.imp_refresh_epochs, n, n) } -> std::same_as<const std::int64_t&>;
  { ++*c.early_stop_patience } -> std::same_as<std::int64_t&>;
  { *c.imp_refresh_epochs *= 2 } -> std::same_as<std::int64_t&>;
  j = *k.early_stop_warmup_epochs;
  j["patience"] = *k.early_stop_patience;
  requires std::is_same_v<std::remove_cvref_t<decltype(*k.early_stop_patience)>, std::int64_t>;
};
static_assert(UsedAsIntegers<VESKConfig>);

VESKConfig read_quietly(const Json& dict) {
  VESKConfig c;
  test::printed([&] { c = VESKConfig::from_dict(dict); });
  return c;
}

std::string printed_count(std::int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, n);
  return buf;
}

TEST(VESKConfigEpochCounts, CallersUseThemAsTheIntegersTheyAre) {
  VESKConfig c = read_quietly(
      Json{{"train", {{"early_stop_patience", 7}, {"early_stop_warmup_epochs", 2}, {"imp_refresh_epochs", 3}}}});
  EXPECT_EQ(c.early_stop_patience ? *c.early_stop_patience : 5, 7);
  EXPECT_EQ(VESKConfig{}.early_stop_patience ? *VESKConfig{}.early_stop_patience : 5, 5);
  const bool stopping = false;
  EXPECT_EQ(stopping ? *c.early_stop_warmup_epochs : 0, 0);
  EXPECT_EQ(std::max(*c.early_stop_patience, std::int64_t{10}), 10);
  EXPECT_EQ(std::clamp(*c.early_stop_warmup_epochs, std::int64_t{3}, std::int64_t{9}), 3);

  ++*c.early_stop_patience;
  *c.imp_refresh_epochs *= 4;
  const Json saved = c.to_dict();
  EXPECT_EQ(saved["train"]["early_stop_patience"], 8);
  EXPECT_EQ(saved["train"]["imp_refresh_epochs"], 12);

  Json j = *c.early_stop_warmup_epochs;
  EXPECT_TRUE(j.is_number_integer());
  EXPECT_EQ(j, 2);
  j = *c.early_stop_patience;
  EXPECT_EQ(json_dumps(j), "8");

  // A reference to the setting is the setting.
  Count& refresh = c.imp_refresh_epochs;
  refresh = 11;
  EXPECT_EQ(c.param("imp_refresh_epochs"), 11);
  refresh.reset();
  EXPECT_TRUE(c.param("imp_refresh_epochs").is_null());

  EXPECT_EQ(printed_count(*c.early_stop_patience), "8");
  const VESKConfig never = read_quietly(Json{{"train", {{"early_stop_patience", 1e20}}}});
  EXPECT_EQ(printed_count(*never.early_stop_patience), "9223372036854775807");
}

// A count past what an int64 holds, as JSON holds it (floating point or
// unsigned) and as YAML reads it, given to each of the three settings: it
// reads as the largest int64, is saved as that integer, and the saved file
// reads again to the same value and saves again to the same text.
TEST(VESKConfigEpochCounts, PastWhatAnInt64HoldsReadAsTheLargestAndAreSavedAsIt) {
  test::TempDir dir;
  struct Case {
    const char* name;
    Json value;             // handed to from_dict
    const char* yaml = "";  // else this text, as a YAML file holds it
  };
  const Case cases[] = {
      {"1e20", 1e20},
      {"2^63, unsigned", kTwoTo63},
      {"2^64 - 1, unsigned", kLargestUnsigned},
      {"2^64 - 1, as JSON text reads it", json_loads("18446744073709551615")},
      {"2^63 as floating point", 9223372036854775808.0},
      {"YAML 1e20", nullptr, "1e20"},
      {"YAML 2^63", nullptr, "9223372036854775808"},
      {"YAML 2^64 - 1", nullptr, "18446744073709551615"},
      {"YAML 10^20 in digits", nullptr, "100000000000000000000"},
      {"the largest int64 itself", kLargest},
  };
  const Count VESKConfig::*const fields[] = {&VESKConfig::early_stop_patience, &VESKConfig::early_stop_warmup_epochs,
                                             &VESKConfig::imp_refresh_epochs};
  const char* const keys[] = {"early_stop_patience", "early_stop_warmup_epochs", "imp_refresh_epochs"};
  for (const Case& c : cases) {
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(std::string(c.name) + ", " + keys[k]);
      VESKConfig read;
      if (*c.yaml) {
        const fs::path file = dir / "given.yaml";
        std::ofstream(file, std::ios::trunc) << "train:\n  " << keys[k] << ": " << c.yaml << "\n";
        read = VESKConfig::from_yaml(file);
      } else {
        read = read_quietly(Json{{"train", {{keys[k], c.value}}}});
      }
      ASSERT_EQ(read.*fields[k], kLargest);
      const Json value = read.to_dict()["train"][keys[k]];
      EXPECT_TRUE(value.is_number_integer());
      EXPECT_EQ(json_dumps(value), "9223372036854775807");
      const std::string text = read.to_yaml();
      EXPECT_THAT(text, HasSubstr(std::string(keys[k]) + ": 9223372036854775807\n"));

      read.save_yaml(dir / "saved.yaml");
      const VESKConfig again = VESKConfig::from_yaml(dir / "saved.yaml");
      EXPECT_EQ(again.*fields[k], kLargest);
      EXPECT_EQ(again.to_yaml(), text);
    }
  }
  // A count an int64 holds is kept as it is, however far past any run.
  const VESKConfig large =
      read_quietly(Json{{"train", {{"early_stop_patience", 10000000000LL}, {"imp_refresh_epochs", 9.1e18}}}});
  EXPECT_EQ(large.early_stop_patience, 10000000000LL);
  EXPECT_EQ(large.imp_refresh_epochs, 9100000000000000000LL);
  EXPECT_THAT(large.to_yaml(), HasSubstr("imp_refresh_epochs: 9100000000000000000\n"));
}

// What is no count is refused as before, naming the value as given: a
// fraction, an infinity, NaN, a text, a flag; and a count below 0 however far
// below, which no int64 it could be held at would name.
TEST(VESKConfigEpochCounts, WhatIsNoCountIsRefusedNamingIt) {
  const std::pair<Json, const char*> cases[] = {
      {2.5, "train.imp_refresh_epochs: expected a whole number, got 2.5"},
      {std::numeric_limits<double>::infinity(), "train.imp_refresh_epochs: expected a whole number, got Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "train.imp_refresh_epochs: expected a whole number, got NaN"},
      {"1e20", "train.imp_refresh_epochs: expected a whole number, got \"1e20\""},
      {true, "train.imp_refresh_epochs: expected a whole number, got true"},
      {-1e20, "train.imp_refresh_epochs: -1e+20 is not allowed; it must be a whole number of epochs of at least 1"},
      {-9223372036854775808.0 * 2,
       "train.imp_refresh_epochs: -1.8446744073709552e+19 is not allowed; it must be a whole number of epochs of at "
       "least 1"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(json_dumps(value));
    EXPECT_THAT(error_text<ValueError>([&value = value] {
                  VESKConfig::from_dict(Json{{"train", {{"imp_refresh_epochs", value}}}});
                }),
                HasSubstr(message));
  }
}

// An unsigned number past what an int64 holds, given to the other
// whole-number settings, is the number it is: each setting's domain refuses
// it naming it as given, and a setting whose domain has no upper bound
// refuses it as more than its int64 holds. Read as an int64 it would wrap to
// -1 or -2^63: a tile size of 2^64 - 1 would train untiled, and the
// refusals would name a number the file does not hold.
TEST(VESKConfigWholeNumbers, UnsignedNumbersPastAnInt64AreNamedAsGivenNeverAsNegative) {
  const Json many = kLargestUnsigned, half = kTwoTo63;
  struct Case {
    Json dict;
    const char* message;
  };
  const Case cases[] = {
      {{{"tiled", {{"enabled", true}, {"xy_tile_size", many}}}},
       "configuration tiled.xy_tile_size: 18446744073709551615 is not allowed; it must be a whole number of pixels "
       "from -2147483647 to 2147483647"},
      {{{"tiled", {{"t_tile_size", half}}}},
       "configuration tiled.t_tile_size: 9223372036854775808 is not allowed; it must be a whole number of frames "
       "from -2147483647 to 2147483647"},
      {{{"tiled", {{"overlap", many}}}}, "configuration tiled.overlap: 18446744073709551615 is not allowed"},
      {{{"train", {{"epochs", many}}}},
       "configuration train.epochs: 18446744073709551615 is not allowed; it must be a whole number from 1 to "
       "2147483647"},
      {{{"train", {{"xy_n_levels", half}}}}, "configuration train.xy_n_levels: 9223372036854775808 is not allowed"},
      {{{"train", {{"block_size", Json::array({many, 1})}}}},
       "configuration train.block_size: [18446744073709551615, 1] is not allowed"},
      {{{"output", {{"quantization_bit", many}}}},
       "configuration output.quantization_bit: 18446744073709551615 is not allowed; it must be 8 or 16"},
      {{{"data", {{"n_bands", many}}}},
       "configuration data.n_bands: expected a whole number of at most 9223372036854775807, got "
       "18446744073709551615"},
      {{{"tiled", {{"only_tiles", Json::array({Json::array({0, half})})}}}},
       "configuration tiled.only_tiles: expected a whole number of at most 9223372036854775807, got "
       "9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_dumps(c.dict));
    const std::string message = error_text<ValueError>([&] { VESKConfig::from_dict(c.dict); });
    EXPECT_THAT(message, HasSubstr(c.message));
    EXPECT_THAT(message, Not(HasSubstr(": -")));
  }
  // Within what an int64 holds, an unsigned number is the integer it is.
  const VESKConfig taken = read_quietly(
      Json{{"tiled", {{"xy_tile_size", std::uint64_t{256}}}}, {"data", {{"n_bands", std::uint64_t{kLargest}}}}});
  EXPECT_EQ(taken.xy_tile_size, 256);
  EXPECT_EQ(taken.n_bands, kLargest);
}

}  // namespace
}  // namespace vesk
