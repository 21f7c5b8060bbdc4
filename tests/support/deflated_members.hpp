#pragma once

// Containers as another ZIP tool leaves them after unpacking and packing
// again: every member deflated. The library's writers store members as they
// are, so readers must not count on that.

#include <filesystem>

namespace vesk::test {

// Rewrites the archive at `path` in place, each member's bytes and name kept
// and deflated; a std::runtime_error when the archive cannot be rewritten or
// a member does not come out deflated.
void deflate_every_member(const std::filesystem::path& path);

}  // namespace vesk::test
