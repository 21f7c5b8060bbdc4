#pragma once

// Environment variables set or cleared for the scope of a test, so that what
// a test expects does not depend on what the caller exported (the README
// suggests VESKLIB_NATIVE_BATCH_CAP for quicker CPU training, say).

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  // nullptr: unset.
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Every VESKLIB_ variable cleared for one scope, then those of `set` set: the
// library's settings from the environment are the defaults but for these.
class VesklibEnv {
 public:
  explicit VesklibEnv(std::initializer_list<std::pair<std::string, std::string>> set = {});
  ~VesklibEnv();
  VesklibEnv(const VesklibEnv&) = delete;
  VesklibEnv& operator=(const VesklibEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

}  // namespace vesk::test
