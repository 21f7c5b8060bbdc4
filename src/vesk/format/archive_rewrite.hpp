#pragma once

// Rewriting an existing container's ZIP archive with members left out and
// new ones appended, as the overview baker and stripper do. The old archive
// is copied entry by entry (name, time, method, attributes and comment kept;
// stored data byte for byte) into a temporary sibling of the container, which
// then replaces it in one rename: the file is at every moment either the old
// or the new archive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

struct ArchiveRewrite {
  // Members of the old archive to leave out (exact, case-sensitive names).
  std::function<bool(const std::string& name)> drop;
  // Members appended after the copied ones, stored uncompressed, in order,
  // with the current time as their modification time.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> append{};
};

// Whether the archive at `path` has a member named `name` (reads only the
// central directory). Errors of the ZIP reader propagate.
bool archive_has_member(const std::filesystem::path& path, const std::string& name);

// Rewrites `path` as described above. The temporary is named
// "<name>.<random>.part" (never "*.vesk", so folder scans for containers do
// not pick it up), gets the container's permission bits before it replaces
// it, and is removed when anything fails; the container is then unchanged.
// A link to a container rewrites the file it points to.
void rewrite_archive(const std::filesystem::path& path, const ArchiveRewrite& rewrite);

}  // namespace vesk
