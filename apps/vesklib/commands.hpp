#pragma once

// Each subcommand registers itself on the CLI11 app from its own file, so
// that commands added later touch only their own source.

#include <functional>
#include <vector>

namespace CLI {
class App;
}

namespace vesklib_cli {

// Adds the subcommand to `app`; the returned callback runs it and gives the
// process exit code.
using Registrar = std::function<void(CLI::App& app, std::function<int()>& run)>;

struct CommandTable {
  static std::vector<Registrar>& all();
};

// Runs a command body; a failure ends it with one line on stderr,
// "vesklib VERB: error: ...", and status 1.
int guarded(const char* verb, const std::function<int()>& body);

struct RegisterCommand {
  explicit RegisterCommand(Registrar r) { CommandTable::all().push_back(std::move(r)); }
};

}  // namespace vesklib_cli
