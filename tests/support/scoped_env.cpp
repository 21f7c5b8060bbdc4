/*
 * Saves environment variables on construction, changes them, and puts the saved state back on
 * destruction. The environment belongs to the whole process, so overlapping scopes must end in
 * reverse order of creation.
 */
#include "support/scoped_env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vesk::test {

namespace {

// Keeps a variable set to an empty string apart from one that is unset, so each is restored as it
// was.
std::optional<std::string> current(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(current(name_)) {
  // The old value has been read by now, in the initializer list; name_ is declared before old_ and
  // is ready for that.
  put(name_, value);
}

ScopedEnv::~ScopedEnv() { put(name_, old_); }

VesklibEnv::VesklibEnv(std::initializer_list<std::pair<std::string, std::string>> set) {
  // The names first: unsetting changes the table being read.
  std::vector<std::string> exported;
  for (char** e = environ; *e != nullptr; ++e) {
    constexpr const char* kPrefix = "VESKLIB_";
    if (std::strncmp(*e, kPrefix, std::strlen(kPrefix)) != 0) continue;
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) exported.emplace_back(*e, static_cast<std::size_t>(eq - *e));
  }
  for (const std::string& name : exported) {
    old_.emplace_back(name, current(name));
    ::unsetenv(name.c_str());
  }
  for (const auto& [name, value] : set) {
    bool saved = false;
    // A name already cleared above, or repeated in `set`, keeps its first saved value, the one
    // from before this scope.
    for (const auto& kept : old_) saved = saved || kept.first == name;
    if (!saved) old_.emplace_back(name, current(name));
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

VesklibEnv::~VesklibEnv() {
  for (auto it = old_.rbegin(); it != old_.rend(); ++it) put(it->first, it->second);
}

}  // namespace vesk::test
