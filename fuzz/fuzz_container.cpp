// A container from a buffer, then the full check `vesklib validate` runs.

#include <exception>

#include "vesk/format/container.hpp"
#include "vesk/reader/container_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    vesk::Container c{std::span<const std::uint8_t>(data, size)};
    (void)c.unrecognized_entries();
    for (const auto& name : c.list_chunk_files()) (void)c.peek_chunk_flags(name);
    (void)vesk::check_container(c);
  } catch (const std::exception&) {
    // refused with an error: what a damaged file should get
  }
  return 0;
}
