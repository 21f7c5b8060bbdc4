// JSON text: whatever reads must write and read back to the same value.

#include <exception>
#include <string_view>

#include "fuzz_support.hpp"
#include "vesk/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::Json v;
  try {
    v = vesk::json_loads(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  for (int indent : {-1, 2}) {
    std::string text;
    try {
      text = vesk::json_dumps(v, indent);
    } catch (const std::exception&) {
      continue;  // e.g. text that is not UTF-8: refused on output, not garbled
    }
    vesk::Json back;
    try {
      back = vesk::json_loads(text);
    } catch (const std::exception& e) {
      vesk::fuzz::broken(std::string("written JSON does not read back: ") + e.what());
    }
    if (vesk::json_dumps(back, indent) != text) vesk::fuzz::broken("JSON changed on a write/read round trip");
  }
  return 0;
}
