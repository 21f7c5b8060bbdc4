// Linked into every test program: the library's lines go to standard output
// there, where the tests that check them capture them.

#include <cstdio>

#include "vesk/core/library_output.hpp"

namespace {

const bool library_lines_on_stdout = [] {
  vesk::set_library_output(stdout);
  return true;
}();

}  // namespace
