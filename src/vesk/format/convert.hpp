#pragma once

// Value rules shared by the format records when they read dictionaries that
// came from outside: the conversions to text, integer, float and truth value,
// required-key lookup and the quoted form used inside messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/core/json.hpp"

namespace vesk::format_detail {

// The text between single quotes (double quotes when it holds a single quote
// and no double quote), with backslash escapes for the quote, backslashes and
// characters that cannot be printed.
std::string quoted(std::string_view text);

// "NoneType", "bool", "int", "float", "str", "list" or "dict".
std::string type_name(const Json& v);

// `d` must be an object; otherwise a TypeError naming the argument `arg`.
void require_object(const Json& d, std::string_view arg, std::string_view record);

// The value under `key`; a KeyError naming the key when it is absent.
const Json& require_key(const Json& d, std::string_view key);

// Present with a value other than null.
bool has_value(const Json& d, std::string_view key);

// A text stays; a number becomes its decimal text. Anything else is a
// TypeError naming `key`.
std::string to_text(const Json& v, std::string_view key);

// An integer stays; a float is truncated toward zero; a flag is 1 or 0; a text
// holding a whole decimal number is parsed (ValueError otherwise). Anything
// else is a TypeError naming `key`.
std::int64_t to_int(const Json& v, std::string_view key);

// A number is converted; a flag is 1.0 or 0.0; a text holding a decimal
// number (nan and inf included) is parsed (ValueError otherwise). Anything
// else is a TypeError naming `key`.
double to_float(const Json& v, std::string_view key);

// false for false, null, 0, "", [] and {}; true for every other value.
bool truthy(const Json& v);

// A list; anything else is a TypeError naming `key`.
const Json& require_list(const Json& v, std::string_view key);

// Decimal float text as the records accept it: surrounding white space, an
// optional sign, digits with an optional fraction and exponent, or the words
// nan, inf and infinity in any letter case.
std::optional<double> parse_float_text(std::string_view text);

// Whole decimal number with optional sign and surrounding white space.
std::optional<std::int64_t> parse_int_text(std::string_view text);

}  // namespace vesk::format_detail
