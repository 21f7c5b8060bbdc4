#pragma once

// A full check of a container: everything a reader decodes when it loads a
// chunk, for every chunk, so that a container that passes loads and answers
// every query kind.

#include <filesystem>
#include <string>
#include <vector>

namespace vesk {

class Container;
struct Meta;

struct ContainerCheck {
  std::vector<std::string> loaded;    // chunk members the manifest names, loaded as a reader loads them
  std::vector<std::string> unlisted;  // chunk members the manifest does not name, split into sections only
};

// Checks every manifest entry against the cube (bounds inside the shape and
// not empty, recorded size equal to the member's) and loads its chunk with a
// CPU reader, its extent widened by the manifest's overlaps as a dataset
// reads it: weights with their exact count, mask, residual section. Negative
// overlaps are refused. Chunk
// members the manifest does not name are split into their sections. The
// first fault is thrown, its message naming the chunk member. The reader's
// progress lines go to standard output.
ContainerCheck check_container(const Container& container);

// The meta.json numbers that place or scale values (the six transform
// coefficients, each band's scale_factor and add_offset) must be finite:
// Infinity or NaN, which the JSON reader accepts as old writers wrote them,
// place no pixel and scale every value to nothing. A ValueError naming the
// key and its value. check_container runs it first; opening a container to
// read it (vesk::open, VESKReader::load) runs it too.
void check_meta_numbers(const Meta& meta);
// The same with the ValueError starting "<file>: ", the container opened.
void check_meta_numbers(const Meta& meta, const std::filesystem::path& file);

}  // namespace vesk
