#pragma once

// Readers for the optional VESKLIB_ environment variables. Each is read at the
// moment of use; an unset or empty variable gives the default, a value that
// does not parse raises ValueError naming the variable.

#include <optional>
#include <string>

namespace vesk {

// Raw value, whitespace-stripped; nullopt when unset or empty.
std::optional<std::string> env_str(const std::string& name);
std::string env_str(const std::string& name, const std::string& fallback);

long long env_int(const std::string& name, long long fallback);
std::optional<long long> env_int_opt(const std::string& name);

double env_float(const std::string& name, double fallback);
std::optional<double> env_float_opt(const std::string& name);

// Words: "1", "true", "yes", "on" and "0", "false", "no", "off" (any case).
bool env_bool(const std::string& name, bool fallback);

}  // namespace vesk
