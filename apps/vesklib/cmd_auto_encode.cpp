// `vesklib auto_encode INPUT [OUTPUT]`: probe, plan and train in one go, or
// (--save-config) write the planned configuration for `vesklib compress -c`,
// or (--dry-run) print the plan only. `vesklib compress -c CONFIG.yaml`:
// encode exactly as a configuration file says.
//
// Errors end the command with one line and a non-zero status.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "vesk/core/env.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/native/runtime.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/tiled/input_checks.hpp"
#include "vesk/tiled/run_guard.hpp"

namespace {

namespace fs = std::filesystem;

// Refuses a value that is no whole number of at least `least` before anything
// is read: a negative tile size or a block of no pixels means nothing.
CLI::Validator whole_number_from(std::int64_t least, const std::string& what) {
  return CLI::Validator(
      [least, what](std::string& v) {
        std::size_t used = 0;
        long long n = 0;
        try {
          n = std::stoll(v, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used == 0 || used != v.size() || n < least) {
          return fmt::format("must be a whole number of {} >= {}, got {}", what, least, v);
        }
        return std::string();
      },
      what);
}

struct AutoEncodeArgs {
  std::string input;
  std::string output;
  bool dry_run = false;
  std::string save_config;
  std::int64_t xy_tile_size = 0;
  std::int64_t t_tile_size = 0;
  std::vector<std::int64_t> block_size;
  double gpu_mem_gb = 0.0;
  bool quiet = false;
  CLI::Option* xy_opt = nullptr;
  CLI::Option* t_opt = nullptr;
  CLI::Option* gpu_opt = nullptr;
};

// --quiet: the library's warnings and the command's errors and results, no
// notes or progress, and no plan but a dry run's, which is its result.
void be_quiet(bool quiet) { vesk::set_library_output_warnings_only(quiet); }

// The planner sizes time, memory and batch for a GPU. When the CPU runtime
// will train instead, one line says so and how to keep a step small; after
// a printed plan (`plan_above`) it also says that the plan's figures are a
// GPU's. The value of the cap, when set, and the train mode have been
// checked before; the mode is read as the trainers read it, in every spelling
// the settings take ("" and "NATIVE_CPU" too).
void say_where_training_runs(const vesk::VESKConfig& cfg, bool plan_above) {
  const std::string mode = vesk::resolve_train_mode(cfg.train_mode);
  if (!mode.starts_with("native_")) return;
  const std::string device = mode.substr(std::string("native_").size());
  const bool cpu_trains = device == "cpu" || !vesk::native::find_trainer_class(device);
  if (!cpu_trains) return;
  const std::string why = device == "cpu" ? "train mode native_cpu" : "this build has no " + device + " runtime";
  const std::optional<std::string> cap = vesk::env_str("VESKLIB_NATIVE_BATCH_CAP");
  const std::string bound =
      cap ? fmt::format("VESKLIB_NATIVE_BATCH_CAP={} bounds a step", *cap)
          : fmt::format("a step takes up to {} samples; set VESKLIB_NATIVE_BATCH_CAP (e.g. 4096) to bound it",
                        cfg.batch_size.value_or(524288));
  if (plan_above) {
    vesk::lib_print("\nTraining runs on the CPU ({}): the wall time and GPU memory above describe a GPU; {}\n", why,
                    bound);
  } else {
    vesk::lib_print("Training runs on the CPU ({}): {}\n", why, bound);
  }
}

// The container written, and why it has no preview when its bake failed:
// the run still succeeds, but an older container with a preview is gone.
// A container larger than its input is no compression, and the plan's size
// estimate was the only hint of it: the line says so, with both sizes.
std::string written_text(const std::string& container) {
  std::string text = container;
  const std::optional<std::uint64_t> input = vesk::last_input_bytes();
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(container, ec);
  if (input && !ec && size > *input) {
    text += fmt::format(", larger than its input: {} bytes from {} bytes of input", size, *input);
  }
  const std::optional<std::string> failure = vesk::last_preview_failure();
  return failure ? fmt::format("{}, without a preview: its bake failed ({})", text, *failure) : text;
}

int run_auto_encode(const AutoEncodeArgs& a) {
  // The plan is what a dry run is for: it goes with the results, on standard
  // output and under --quiet too, as a run's "Wrote" line does. Planning
  // prints the plan and warnings only; --quiet holds back what follows.
  if (a.dry_run) vesk::set_library_output(stdout);
  be_quiet(a.quiet && !a.dry_run);
  vesk::Json block = nullptr;
  if (!a.block_size.empty()) block = a.block_size;
  const std::optional<fs::path> output = a.output.empty() ? std::nullopt : std::optional<fs::path>(a.output);
  const std::optional<std::int64_t> xy = a.xy_opt->count() ? std::optional<std::int64_t>(a.xy_tile_size) : std::nullopt;
  const std::optional<std::int64_t> t = a.t_opt->count() ? std::optional<std::int64_t>(a.t_tile_size) : std::nullopt;
  const std::optional<double> gpu = a.gpu_opt->count() ? std::optional<double>(a.gpu_mem_gb) : std::nullopt;

  // A file of the user's at the name the configuration is to be saved to is
  // refused before the input is read.
  if (!a.save_config.empty()) vesk::tiled::check_config_file_replaceable(a.save_config, a.input);
  // auto_encode's road, step by step, so that the line on where training
  // runs follows the plan.
  const vesk::VESKConfig cfg = vesk::estimate_config(
      a.input, output, {.gpu_mem_gb = gpu, .xy_tile_size = xy, .t_tile_size = t, .block_size = block});
  be_quiet(a.quiet);
  // What the encoding refuses before it writes is refused before the line
  // that repeats the settings and before a configuration is saved; a dry run
  // makes every such check, a saved configuration those of its settings and
  // input (a frame the run would refuse included), leaving the plan's to the
  // edits it is saved for.
  const vesk::TiledCall call = vesk::tiled_call(cfg);
  if (a.dry_run && !a.save_config.empty()) {
    try {
      vesk::check_encode_run(call.input_path, call.output_path, call.options);
    } catch (const vesk::ValueError& e) {
      // What the plan or the input's values refuse, a configuration saved to
      // be edited does not: the line says how to get one.
      vesk::check_encode_input(call.input_path, call.output_path, call.options);
      throw vesk::ValueError(std::string(e.what()) +
                             "; --save-config without --dry-run writes a configuration to edit");
    }
  } else if (a.dry_run) {
    vesk::check_encode_run(call.input_path, call.output_path, call.options);
  } else if (!a.save_config.empty()) {
    vesk::check_encode_input(call.input_path, call.output_path, call.options);
  } else {
    vesk::check_run_settings(call.options);
  }
  say_where_training_runs(cfg, true);
  if (!a.save_config.empty()) {
    // The configuration is the product: plan, save, stop. What came to its
    // name while the input was checked is kept as well.
    vesk::tiled::check_config_file_replaceable(a.save_config, a.input);
    cfg.save_yaml(a.save_config);
    fmt::print("Configuration saved to {}\nEdit it, then encode with: vesklib compress -c {}\n", a.save_config,
               a.save_config);
    return 0;
  }
  if (a.dry_run) {
    vesk::lib_print("\n(dry-run: not training)\n");
    return 0;
  }
  // The plan above said how the input's files are read: the run does not say it again.
  const vesk::InputNotesSaid by_the_plan;
  const std::string written = written_text(vesk::compress(cfg));
  fmt::print("Wrote {}\n", written);
  return 0;
}

int run_compress(const std::string& config, bool quiet) {
  be_quiet(quiet);
  const vesk::VESKConfig cfg = vesk::VESKConfig::from_yaml(fs::path(config));
  vesk::check_run_settings(vesk::tiled_call(cfg).options);
  say_where_training_runs(cfg, false);
  std::string container;
  try {
    container = vesk::compress(cfg);
  } catch (const vesk::SettingError& e) {
    // Refused once the input was known: named as the file names it.
    throw vesk::setting_error_in_file(e, config);
  }
  const std::string written = written_text(container);
  fmt::print("Wrote {}\n", written);
  return 0;
}

// Shown under the options of the commands that train.
const char* const kCpuTrainingNote =
    "\nWithout a GPU runtime (as in this build) training runs on the CPU: the planned wall time and GPU "
    "memory then describe a GPU, and a training step takes the planned GPU batch (524288 samples) unless "
    "VESKLIB_NATIVE_BATCH_CAP bounds it (e.g. VESKLIB_NATIVE_BATCH_CAP=4096).";

const vesklib_cli::RegisterCommand reg_auto([](CLI::App& app, std::function<int()>& run) {
  auto* cmd = app.add_subcommand("auto_encode", "Probe, plan and encode an input (GeoTIFF file or folder) in one call");
  auto a = std::make_shared<AutoEncodeArgs>();
  cmd->add_option("INPUT", a->input, "GeoTIFF file or folder of dated GeoTIFFs")->required();
  cmd->add_option("OUTPUT", a->output, "Container to write (default: beside a file, inside a folder)");
  cmd->add_flag("--dry-run", a->dry_run, "Print the plan and stop without training");
  cmd->add_option("--save-config", a->save_config,
                  "Write the planned configuration to this YAML file instead of training (replaces only an empty "
                  "file or a configuration written by --save-config)");
  a->xy_opt = cmd->add_option("--xy-tile-size", a->xy_tile_size, "Spatial tile size in pixels (0 = no spatial tiling)")
                  ->check(whole_number_from(0, "pixels"));
  a->t_opt = cmd->add_option("--t-tile-size", a->t_tile_size, "Temporal tile size in frames (0 = no temporal tiling)")
                 ->check(whole_number_from(0, "frames"));
  cmd->add_option("--block-size", a->block_size, "Pixel block edge: N or H,W")
      ->delimiter(',')
      ->expected(1, 2)
      ->check(whole_number_from(1, "pixels"));
  a->gpu_opt = cmd->add_option("--gpu-mem-gb", a->gpu_mem_gb, "GPU memory budget in GB for the planner")
                   ->check(CLI::Validator(
                       [](std::string& v) {
                         std::size_t used = 0;
                         double d = 0;
                         try {
                           d = std::stod(v, &used);
                         } catch (const std::exception&) {
                           used = 0;
                         }
                         // The budget the configuration's planner takes, held to its domain.
                         const std::optional<std::string> allowed =
                             used == v.size() && used > 0 ? vesk::setting_domain("gpu_mem_gb", d)
                                                          : std::optional<std::string>("a number of GB");
                         return allowed ? fmt::format("must be {}, got {}", *allowed, v) : std::string();
                       },
                       "GB"));
  cmd->add_flag("--quiet", a->quiet,
                "Only warnings, errors and the result (a dry run's is its plan): no notes or progress bars");
  cmd->footer(kCpuTrainingNote);
  cmd->callback([&run, a] { run = [a] { return vesklib_cli::guarded("auto_encode", [&] { return run_auto_encode(*a); }); }; });
});

const vesklib_cli::RegisterCommand reg_compress([](CLI::App& app, std::function<int()>& run) {
  auto* cmd = app.add_subcommand("compress", "Encode an input exactly as a YAML configuration says");
  auto config = std::make_shared<std::string>();
  auto quiet = std::make_shared<bool>(false);
  cmd->add_option("-c,--config", *config, "Configuration file (vesklib auto_encode --save-config writes one)")
      ->required();
  cmd->add_flag("--quiet", *quiet, "Only warnings, errors and the result: no notes or progress bars");
  cmd->footer(kCpuTrainingNote);
  cmd->callback([&run, config, quiet] {
    run = [config, quiet] { return vesklib_cli::guarded("compress", [&] { return run_compress(*config, *quiet); }); };
  });
});

}  // namespace
