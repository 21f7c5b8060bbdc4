#pragma once

// Tk pieces of the viewer's dialogs that the window itself uses.

#include <cstdint>
#include <optional>
#include <string>

struct Tcl_Interp;

namespace vesk::viewer {

// Whole-number prompt within [lo, hi] (the chunk cache size): a small modal
// window, asked again after a value outside the range; nullopt when
// cancelled. Its Tcl variables are named with `prefix`.
std::optional<std::int64_t> tk_ask_integer(Tcl_Interp* I, const std::string& prefix, const std::string& title,
                                           const std::string& prompt, std::int64_t initial, std::int64_t lo,
                                           std::int64_t hi);

}  // namespace vesk::viewer
