#pragma once

// JSON values and the one writer/reader of the JSON texts the library stores.
// Ordered objects: insertion order is part of several file formats.
// This header pulls in nlohmann/json; include it only where JSON values are used.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vesk {

using Json = nlohmann::ordered_json;

// Writes `value` as text. indent < 0: one line with ", " and ": " separators;
// indent >= 0: that many spaces per level, "," at line ends and ": " after keys.
// Non-ASCII text is kept as UTF-8; floats use the shortest text that reads back
// to the same double, with ".0" on integral values; NaN and infinities are
// written as NaN, Infinity and -Infinity.
std::string json_dumps(const Json& value, int indent = -1);

// Reads what json_dumps writes (NaN/Infinity/-Infinity included). A byte-order
// mark or trailing garbage is a ValueError.
Json json_loads(std::string_view text);

}  // namespace vesk
