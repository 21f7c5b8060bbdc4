// `vesklib validate FILE`: opens a container, parses its metadata and
// manifest, loads every chunk as a reader does (weights, mask, residuals,
// manifest bounds against the cube), reads every other member through for its
// checksum within the readers' inflation bound, lists the members the format
// does not define and names those no reader reads that it could not read
// either (not checked, no verdict on them). A bad file exits 1 with a
// one-line reason; a check that could not finish (memory, a thread,
// an I/O error of the moment) gives no verdict and exits 3. Every verdict is
// the command's result and goes to standard output, so that `vesklib validate
// FILE > report` keeps it; only a command line that cannot be run is told on
// standard error.

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/text.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/overview.hpp"
#include "vesk/reader/container_check.hpp"

namespace {

// Not a verdict on the file: the same check may pass once the machine has
// the memory or the disk answers, and a file called invalid may be deleted.
constexpr int kNotChecked = 3;

std::string one_line(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The reader's own lines are kept out of the report while the chunks load.
class QuietLibrary {
 public:
  QuietLibrary() : saved_(vesk::library_output()) { vesk::set_library_output(nullptr); }
  ~QuietLibrary() { vesk::set_library_output(saved_); }
  QuietLibrary(const QuietLibrary&) = delete;
  QuietLibrary& operator=(const QuietLibrary&) = delete;

 private:
  std::FILE* saved_;
};

// The report of a valid file, whole: it is printed only once it is all
// made, so that a check stopped while making it (out of memory) leaves no
// "valid" line before its "could not be checked".
std::string validate(const std::string& file) {
  vesk::Container c{std::filesystem::path(file)};
  vesk::ContainerCheck check;
  {
    QuietLibrary quiet;
    check = vesk::check_container(c);
  }
  const std::vector<std::string>& unlisted = check.unlisted;
  const std::size_t n_split = check.loaded.size() + check.unlisted.size();

  std::string report = fmt::format("{}: valid {} {} container\n", file, c.meta.format, c.meta.version);
  std::vector<std::string> shape;
  for (auto n : c.meta.shape) shape.push_back(std::to_string(n));
  report += fmt::format("  shape [{}] axes [{}] dtype {}\n", join(shape), join(c.meta.axes), c.meta.dtype);
  // Readers answer every band of "shape" whatever the record count: the
  // report says which bands read without a record, or which records no band
  // uses.
  const std::int64_t records = static_cast<std::int64_t>(c.meta.bands.size()), bands = c.meta.n_bands();
  // "band 3", "bands 2 to 3": the numbers from `first` to `last`.
  const auto numbered = [](const char* what, std::int64_t first, std::int64_t last) {
    return first == last ? fmt::format("{} {}", what, last) : fmt::format("{}s {} to {}", what, first, last);
  };
  if (records > 0 && records < bands) {
    report += fmt::format("  band records: {} for the {} bands; {} read without one\n", records, bands,
                          numbered("band", records + 1, bands));
  } else if (records > bands) {
    report += fmt::format("  band records: {} for the {} band{}; {} unused\n", records, bands, bands == 1 ? "" : "s",
                          numbered("record", bands + 1, records));
  }
  report += fmt::format("  chunks: {} in manifest, {} loaded, {} split into sections\n", c.manifest.chunks.size(),
                        check.loaded.size(), n_split);
  if (!unlisted.empty()) report += fmt::format("  chunk members not in the manifest: {}\n", join(unlisted));
  // The encoder's own preview is known here, though the format's list of
  // sidecars does not name it.
  auto unrecognized = c.unrecognized_entries();
  std::erase(unrecognized, std::string(vesk::SIDECAR_NAME));
  report += fmt::format("  unrecognised entries: {}\n", unrecognized.empty() ? std::string("none") : join(unrecognized));
  if (!check.not_checked.empty()) report += fmt::format("  not checked: {}\n", join(check.not_checked));
  return report;
}

// Why `file` can be no container, said before anything opens it (an open of
// a FIFO would wait for a writer); none when it is a regular file, is missing
// or is a folder, which the container's own open reports.
std::optional<std::string> not_a_file(const std::string& file) {
  if (file.empty()) return "the file name is empty";
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(file, ec);
  if (ec == std::errc::too_many_symbolic_link_levels) return "its symbolic links loop, so it names no file";
  if (const auto kind = vesk::special_file_kind(st)) return fmt::format("not a regular file ({})", *kind);
  return std::nullopt;
}

int run_validate(const std::string& file) {
  if (const std::optional<std::string> why = not_a_file(file)) {
    fmt::print("{}: invalid: {}\n", file.empty() ? "\"\"" : file, *why);
    return 1;
  }
  try {
    const std::string report = validate(file);
    std::fputs(report.c_str(), stdout);
    return 0;
  } catch (const std::exception& e) {
    if (vesk::is_resource_failure(e)) {
      const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
      fmt::print("{}: could not be checked: {}\n", file, memory ? "out of memory" : one_line(e.what()));
      return kNotChecked;
    }
    fmt::print("{}: invalid: {}\n", file, vesk::without_leading_name(one_line(e.what()), file));
    return 1;
  }
}

const char* const kExitStatuses =
    "\nExit status: 0 valid, 1 invalid (\"FILE: invalid: reason\"), 2 usage error, 3 could not be checked (out of "
    "memory, a thread or an I/O error of the moment: no verdict, run it again). The verdict goes to standard "
    "output.\nA member no reader reads that this build cannot read either (encrypted, compressed by a method it "
    "lacks, inflating past the readers' bound) is listed as \"not checked\" and leaves the verdict as it is; such a "
    "member that readers read makes the file invalid.";

const vesklib_cli::RegisterCommand reg([](CLI::App& app, std::function<int()>& run) {
  auto* cmd = app.add_subcommand(
      "validate",
      "Check a .vesk container: metadata, manifest, every chunk as a reader loads it, and every other "
      "member's checksum");
  auto file = std::make_shared<std::string>();
  cmd->add_option("FILE", *file, "Container to check")->required();
  cmd->footer(kExitStatuses);
  cmd->callback([&run, file] { run = [file] { return run_validate(*file); }; });
});

}  // namespace
