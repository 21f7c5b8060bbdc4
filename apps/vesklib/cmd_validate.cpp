// `vesklib validate FILE`: opens a container, parses its metadata and
// manifest, splits every chunk blob into its sections and lists the members
// the format does not define. A bad file exits non-zero with a one-line reason.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"

namespace {

std::string one_line(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

int validate(const std::string& file) {
  vesk::Container c{std::filesystem::path(file)};

  // The chunks the manifest names, then chunk members it does not name.
  std::vector<std::string> chunk_names;
  for (const auto& entry : c.manifest.chunks) chunk_names.push_back(entry.file);
  std::vector<std::string> unlisted;
  for (const auto& name : c.list_chunk_files()) {
    if (std::find(chunk_names.begin(), chunk_names.end(), name) == chunk_names.end()) unlisted.push_back(name);
  }
  chunk_names.insert(chunk_names.end(), unlisted.begin(), unlisted.end());

  for (std::size_t i = 0; i < chunk_names.size(); ++i) {
    const std::string& name = chunk_names[i];
    const std::vector<std::uint8_t> blob = c.read_chunk(name);
    if (i < c.manifest.chunks.size() && static_cast<std::uint64_t>(c.manifest.chunks[i].size_bytes) != blob.size()) {
      throw vesk::ValueError(name + ": manifest says " + std::to_string(c.manifest.chunks[i].size_bytes) +
                             " bytes, member holds " + std::to_string(blob.size()));
    }
    try {
      (void)vesk::read_chunk_bytes(blob);
    } catch (const std::exception& e) {
      throw vesk::ValueError(name + ": " + e.what());
    }
  }

  fmt::print("{}: valid {} {} container\n", file, c.meta.format, c.meta.version);
  std::vector<std::string> shape;
  for (auto n : c.meta.shape) shape.push_back(std::to_string(n));
  fmt::print("  shape [{}] axes [{}] dtype {}\n", join(shape), join(c.meta.axes), c.meta.dtype);
  fmt::print("  chunks: {} in manifest, {} split into sections\n", c.manifest.chunks.size(), chunk_names.size());
  if (!unlisted.empty()) fmt::print("  chunk members not in the manifest: {}\n", join(unlisted));
  const auto unrecognized = c.unrecognized_entries();
  fmt::print("  unrecognised entries: {}\n", unrecognized.empty() ? std::string("none") : join(unrecognized));
  return 0;
}

int run_validate(const std::string& file) {
  try {
    return validate(file);
  } catch (const std::exception& e) {
    std::string reason = one_line(e.what());
    if (reason.starts_with(file + ": ")) reason.erase(0, file.size() + 2);
    fmt::print(stderr, "{}: invalid: {}\n", file, reason);
    return 1;
  }
}

const vesklib_cli::RegisterCommand reg([](CLI::App& app, std::function<int()>& run) {
  auto* cmd = app.add_subcommand("validate", "Check a .vesk container: metadata, manifest and every chunk blob");
  auto file = std::make_shared<std::string>();
  cmd->add_option("FILE", *file, "Container to check")->required();
  cmd->callback([&run, file] { run = [file] { return run_validate(*file); }; });
});

}  // namespace
