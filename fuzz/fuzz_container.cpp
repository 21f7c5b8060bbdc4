// A container from a buffer, then the full check `vesklib validate` runs. A
// container that check calls valid must then open as a dataset, load every
// chunk and answer every query kind: anything else is a broken promise.

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/container_check.hpp"
#include "vesk/reader/reader.hpp"

namespace {

// The dataset layer opens containers from a path: the input goes to a file
// of this process for the time of the queries.
struct ScratchFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("vesk-fuzz-container-" + std::to_string(::getpid()) + ".vesk");
  ScratchFile(const std::uint8_t* data, std::size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!f) vesk::fuzz::broken("cannot write " + path.string());
  }
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

void query_every_chunk(const std::uint8_t* data, std::size_t size) {
  const ScratchFile file(data, size);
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
