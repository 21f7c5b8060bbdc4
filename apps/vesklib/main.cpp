// vesklib: the command-line front end of the library.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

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
}  // namespace vesklib_cli

int main(int argc, char** argv) {
  CLI::App app{"vesklib: compress geospatial raster time series into .vesk containers and read them back"};
  app.set_version_flag("--version", std::string("vesklib ") + vesk::LIBRARY_VERSION);
  app.require_subcommand(0, 1);

  std::function<int()> run;
  for (auto& reg : vesklib_cli::CommandTable::all()) reg(app, run);

  // A word that names no command is a typing error; CLI11 alone would call
  // it an unexpected argument.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    std::string names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      known |= sub->check_name(argv[1]);
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    if (!known) {
      fmt::print(stderr, "vesklib: unknown command '{}' (commands: {}; see vesklib --help)\n", argv[1], names);
      return 2;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, with status 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    // A bad option is one line, like every other failure.
    fmt::print(stderr, "vesklib: {} (see vesklib --help)\n", e.what());
    return e.get_exit_code();
  }
  if (!run) {
    fmt::print("{}", app.help());
    return 0;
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
