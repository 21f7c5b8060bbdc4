#pragma once

// Fixed names and values of the ".vesk" container format, version "0.9".
// Everything that reads or writes containers takes these by name.

#include <array>
#include <cstdint>
#include <string_view>

namespace vesk {

// Value of "format" in "meta.json".
inline constexpr std::string_view FORMAT_NAME = "vesk";
// Value of "version" written into every new "meta.json".
inline constexpr std::string_view FORMAT_VERSION = "0.9";
// The two members every container must hold, at the root of the archive.
inline constexpr std::string_view META_FILENAME = "meta.json";
inline constexpr std::string_view MANIFEST_FILENAME = "manifest.json";
// Folder of the chunk entries, without its slash: entries are "chunks/<name>".
inline constexpr std::string_view CHUNK_DIR = "chunks";
inline constexpr std::string_view CHUNK_SUFFIX = ".veskc";
inline constexpr std::string_view MIME_TYPE = "application/vnd.vesk+zip";
// Local file header signature: "PK\3\4".
inline constexpr std::array<std::uint8_t, 4> ZIP_MAGIC = {0x50, 0x4B, 0x03, 0x04};
// Sidecar names a container may carry besides its metadata, manifest and
// chunks. A name ending in "/" covers every entry of that folder.
inline constexpr std::array<std::string_view, 4> RESERVED_SIDECARS = {"preview.png", "metrics.json", "provenance.json",
                                                                      "thumbnails/"};

}  // namespace vesk
