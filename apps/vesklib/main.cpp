// vesklib: the command-line front end of the library.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "commands.hpp"
#include "vesk/version.hpp"

namespace vesklib_cli {
std::vector<Registrar>& CommandTable::all() {
  static std::vector<Registrar> table;
  return table;
}

namespace {

std::string one_line(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

int guarded(const char* verb, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // what() says only "std::bad_alloc".
    std::fflush(stdout);
    fmt::print(stderr, "vesklib {}: error: out of memory: the machine could not give the memory this run asked for\n",
               verb);
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "vesklib {}: error: {}\n", verb, one_line(e.what()));
    return 1;
  }
}

}  // namespace vesklib_cli

namespace {

// The status of a command line that cannot be run as typed, as most tools
// give it; failures of the work itself end with 1.
constexpr int kUsageError = 2;

std::string command_names(CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "vesklib: compress geospatial raster time series into .vesk containers, validate containers and pack folders "
      "into them"};
  app.set_version_flag("--version", std::string("vesklib ") + vesk::LIBRARY_VERSION);
  app.require_subcommand(0, 1);
  app.footer(
      "\nWithout a GPU runtime (as in this build) training runs on the CPU, where a step of the planned GPU batch is "
      "slow: VESKLIB_NATIVE_BATCH_CAP=N (e.g. 4096) bounds a step to N samples.");

  std::function<int()> run;
  for (auto& reg : vesklib_cli::CommandTable::all()) reg(app, run);

  // A word that names no command is a typing error; CLI11 alone would call
  // it an unexpected argument.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      known |= sub->check_name(argv[1]);
    }
    if (!known) {
      fmt::print(stderr, "vesklib: unknown command '{}' (commands: {}; see vesklib --help)\n", argv[1],
                 command_names(app));
      return kUsageError;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --version answers alone: the parser stops at it, so what follows it
    // would otherwise pass unread.
    if (dynamic_cast<const CLI::CallForVersion*>(&e) && argc != 2) {
      std::string others;
      for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--version") others += (others.empty() ? "" : " ") + std::string(argv[i]);
      }
      fmt::print(stderr, "vesklib: --version takes no other arguments, got: {} (see vesklib --help)\n",
                 others.empty() ? std::string("--version") : others);
      return kUsageError;
    }
    // --help and --version end here too, with status 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    // A usage error is one line and status 2, whatever the parser's own code
    // for its kind of error.
    std::string help = "vesklib --help";
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return s->parsed(); })) {
      help = "vesklib " + sub->get_name() + " --help";
    }
    fmt::print(stderr, "vesklib: {} (see {})\n", e.what(), help);
    return kUsageError;
  }
  if (!run) {
    fmt::print(stderr, "vesklib: no command given (commands: {}; see vesklib --help)\n", command_names(app));
    return kUsageError;
  }
  try {
    return run();
  } catch (const std::bad_alloc&) {
    // what() says only "std::bad_alloc".
    fmt::print(stderr, "vesklib: error: out of memory: the machine could not give the memory this command asked for\n");
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "vesklib: error: {}\n", e.what());
    return 1;
  } catch (...) {
    fmt::print(stderr, "vesklib: error: the command stopped on an unknown failure\n");
    return 1;
  }
}
