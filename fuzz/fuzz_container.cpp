// A container from a buffer, then the full check `vesklib validate` runs. A
// container that check calls valid must then open as a dataset, load every
// chunk and answer every query kind: anything else is a broken promise.

#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/container_check.hpp"
#include "vesk/reader/reader.hpp"

namespace {

// The dataset layer opens containers from a path: the input is read from an
// in-memory file.
void query_every_chunk(const std::uint8_t* data, std::size_t size) {
  static vesk::fuzz::MemFile file("container");
  file.fill(data, size);
  try {
    vesk::VESKDataset dataset(file.path);
    for (std::size_t i = 0; i < dataset.manifest().chunks.size(); ++i) {
      const vesk::ChunkPlacement& p = dataset.placement(i);
      const auto reader = dataset.chunk_reader(i);
      vesk::fuzz::run_every_query(*reader, static_cast<int>(p.ext_time[1] - p.ext_time[0]),
                                  static_cast<int>(p.ext_y[1] - p.ext_y[0]), static_cast<int>(p.ext_x[1] - p.ext_x[0]));
    }
  } catch (const std::exception& e) {
    vesk::fuzz::broken(std::string("a container judged valid does not read: ") + e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool valid = false;
  try {
    vesk::Container c{std::span<const std::uint8_t>(data, size)};
    (void)c.unrecognized_entries();
    for (const auto& name : c.list_chunk_files()) (void)c.peek_chunk_flags(name);
    (void)vesk::check_container(c);
    valid = true;
  } catch (const std::exception&) {
    // refused with an error: what a damaged file should get
  }
  if (valid) query_every_chunk(data, size);
  return 0;
}
