// `vesklib info`: what this build contains and what the machine offers.

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <gdal.h>

#include "commands.hpp"
#include "vesk/core/half.hpp"
#include "vesk/native/work_pool.hpp"
#include "vesk/version.hpp"

namespace {

int run_info() {
  fmt::print("vesklib {}\n", vesk::LIBRARY_VERSION);
  fmt::print("GDAL: {}\n", GDALVersionInfo("RELEASE_NAME"));
  fmt::print("processors: {}\n", vesk::native::detail::usable_cores());
  fmt::print("cpu: avx2={} fma={} f16c={} avx512f={}\n", __builtin_cpu_supports("avx2") ? "yes" : "no",
             __builtin_cpu_supports("fma") ? "yes" : "no", vesk::cpu_has_f16c() ? "yes" : "no",
             __builtin_cpu_supports("avx512f") ? "yes" : "no");
  // VESK_HAVE_TORCH comes with the library vesk_torch to whatever links it:
  // the line says what this program holds, not what the build configured.
#ifdef VESK_HAVE_TORCH
  fmt::print("LibTorch network: linked into this program (library vesk_torch)\n");
#else
  fmt::print(
      "LibTorch network: not in this program (it is the library vesk_torch, which a program links; it builds with "
      "libtorch-dev and VESK_WITH_TORCH=ON)\n");
#endif
  fmt::print("runtime devices: cpu (wgpu and cuda need a GPU build)\n");
  return 0;
}

const vesklib_cli::RegisterCommand reg([](CLI::App& app, std::function<int()>& run) {
  auto* cmd = app.add_subcommand("info",
                                 "Show the library and GDAL versions, the processors and CPU features, whether this "
                                 "program holds the LibTorch network, and the runtime devices");
  cmd->callback([&run] { run = run_info; });
});

}  // namespace
