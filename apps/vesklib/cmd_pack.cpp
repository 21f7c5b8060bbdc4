// `vesklib pack FOLDER OUT.vesk`: turns a folder laid out like an extracted
// container back into a container.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "commands.hpp"
#include "vesk/core/json.hpp"
#include "vesk/format/container.hpp"
#include "vesk/format/spec.hpp"
#include "vesk/tiled/run_guard.hpp"

namespace {

// The record's own refusal of a meta.json without a format reads
// "format=None"; a user packing a folder by hand is told instead which entry
// the file lacks.
void check_meta_names_format(const std::filesystem::path& meta_file) {
  std::ifstream f(meta_file, std::ios::binary);
  if (!f) return;  // a missing file is named by the packing itself
  std::stringstream text;
  text << f.rdbuf();
  vesk::Json meta;
  try {
    meta = vesk::json_loads(text.str());
  } catch (const std::exception& e) {
    throw std::runtime_error(meta_file.string() + ": not JSON: " + e.what());
  }
  if (!meta.is_object() || !meta.contains("format")) {
    throw std::runtime_error(
        fmt::format("{}: no \"format\" entry; the meta.json of a container holds \"format\": \"{}\"",
                    meta_file.string(), vesk::FORMAT_NAME));
  }
}

int run_pack(const std::string& folder, const std::string& out) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) throw std::runtime_error("folder not found: " + folder);
  if (!std::filesystem::is_directory(folder, ec)) throw std::runtime_error("not a folder: " + folder);
  check_meta_names_format(std::filesystem::path(folder) / vesk::META_FILENAME);
  // Only a container is replaced, as an encoding replaces one.
  vesk::tiled::check_output_replaceable(out);
  const std::filesystem::path written = vesk::package_folder(folder, std::filesystem::path(out));
  fmt::print("packed {} -> {}\n", folder, written.string());
  return 0;
}

const vesklib_cli::RegisterCommand reg([](CLI::App& app, std::function<int()>& run) {
  auto* cmd =
      app.add_subcommand("pack", "Pack a folder (meta.json, manifest.json, chunks/, sidecars) into a .vesk file");
  auto folder = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  cmd->add_option("FOLDER", *folder, "Folder laid out like an extracted container")->required();
  cmd->add_option("OUT", *out, "Container to write (replaces a container there, never another file)")->required();
  cmd->callback([&run, folder, out] {
    run = [folder, out] { return vesklib_cli::guarded("pack", [&] { return run_pack(*folder, *out); }); };
  });
});

}  // namespace
