/*
 * Checks how environment variables are read as integers, floats, booleans and strings, and when
 * the caller's fallback is used instead. Each case sets or clears one variable through a scoped
 * guard, calls the readers while the guard lives, and leaves the variable unset for the next case.
 * Text that does not parse must raise ValueError, not give the fallback.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vesk/core/env.hpp"
#include "vesk/core/errors.hpp"

using namespace vesk;

namespace {
struct EnvGuard {
  std::string name;
  explicit EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Unsets the variable; a value it had before the guard is not put back.
  ~EnvGuard() { ::unsetenv(name.c_str()); }
};
}  // namespace

TEST(Env, ParsesAndFallsBack) {
  {
    EnvGuard g("VESKLIB_TEST_X", nullptr);
    EXPECT_EQ(env_int("VESKLIB_TEST_X", 5), 5);
    EXPECT_FALSE(env_str("VESKLIB_TEST_X").has_value());
  }
  {
    EnvGuard g("VESKLIB_TEST_X", "  42 ");
    EXPECT_EQ(env_int("VESKLIB_TEST_X", 5), 42);
    EXPECT_DOUBLE_EQ(env_float("VESKLIB_TEST_X", 0.0), 42.0);
  }
  {
    // Blank text counts as unset: the fallback comes back and nothing is thrown.
    EnvGuard g("VESKLIB_TEST_X", " ");
    EXPECT_EQ(env_int("VESKLIB_TEST_X", 5), 5);
  }
  for (const char* yes : {"1", "TRUE", "yes", "On"}) {
    EnvGuard g("VESKLIB_TEST_X", yes);
    EXPECT_TRUE(env_bool("VESKLIB_TEST_X", false)) << yes;
  }
  for (const char* no : {"0", "false", "NO", "off"}) {
    EnvGuard g("VESKLIB_TEST_X", no);
    EXPECT_FALSE(env_bool("VESKLIB_TEST_X", true)) << no;
  }
}

TEST(Env, BadValueNamesTheVariable) {
  EnvGuard g("VESKLIB_TEST_X", "12abc");
  try {
    env_int("VESKLIB_TEST_X", 1);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("VESKLIB_TEST_X"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("12abc"), std::string::npos);
  }
  EXPECT_THROW(env_float("VESKLIB_TEST_X", 1.0), ValueError);
  EXPECT_THROW(env_bool("VESKLIB_TEST_X", true), ValueError);
}
