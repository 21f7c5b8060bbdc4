#pragma once

// A full check of a container: everything a reader decodes when it loads a
// chunk, for every chunk, so that a container that passes loads and answers
// every query kind.

#include <string>
#include <vector>

namespace vesk {

class Container;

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

}  // namespace vesk
