// `vesklib pack FOLDER OUT.vesk`: turns a folder laid out like an extracted
// container back into a container.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <string>

#include "commands.hpp"
#include "vesk/format/container.hpp"

namespace {

int run_pack(const std::string& folder, const std::string& out) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) throw std::runtime_error("folder not found: " + folder);
  if (!std::filesystem::is_directory(folder, ec)) throw std::runtime_error("not a folder: " + folder);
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
  cmd->add_option("OUT", *out, "Container to write (replaced when it exists)")->required();
  cmd->callback([&run, folder, out] { run = [folder, out] { return run_pack(*folder, *out); }; });
});

}  // namespace
