#include "vesk/format/spec.hpp"

namespace vesk {

// Chunk names are built as CHUNK_DIR + "/" + file name; a trailing slash here
// would double it. The chunk codec spells the same folder and suffix as
// literals of its own and checks them against these.
static_assert(!CHUNK_DIR.empty() && CHUNK_DIR.back() != '/');
static_assert(CHUNK_SUFFIX.front() == '.');
static_assert(FORMAT_VERSION == "0.9");

}  // namespace vesk
