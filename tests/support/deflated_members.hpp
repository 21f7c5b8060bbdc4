#pragma once

// Containers as another ZIP tool leaves them after unpacking and packing
// again: every member deflated. The library's writers store members as they
// are, so readers must not count on that.

#include <filesystem>
#include <string>

namespace vesk::test {

// Rewrites the archive at `path` in place, each member's bytes and name kept
// and deflated; a std::runtime_error when the archive cannot be rewritten or
// a member does not come out deflated.
void deflate_every_member(const std::filesystem::path& path);

// Adds member `name` holding `text` to the archive at `path`, or replaces the
// member of that name; a std::runtime_error when the archive cannot be
// written.
void put_member(const std::filesystem::path& path, const std::string& name, const std::string& text);

// put_member with the member compressed by `method` (a ZIP_CM_ value) and,
// when `encryption` is not ZIP_EM_NONE, encrypted by it with a password.
void put_member_as(const std::filesystem::path& path, const std::string& name, const std::string& text, int method,
                   int encryption = 0);

// Changes the compression method that both headers of member `name` record
// to `method`, in place, its bytes kept: a member of a method this build
// cannot inflate, as another tool writes it. A std::runtime_error as
// spoil_checksum's.
void relabel_method(const std::filesystem::path& path, const std::string& name, int method);

// Changes the checksum that both headers of member `name` record, in place,
// its bytes kept: the archive opens and lists the member, and a read of it
// through to its end fails with libzip's "CRC error". A std::runtime_error
// when the member is not found or records its checksum after its data.
void spoil_checksum(const std::filesystem::path& path, const std::string& name);

}  // namespace vesk::test
