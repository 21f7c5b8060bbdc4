#pragma once

// GDAL's command-line tools run as a user runs them, to make fixtures by the
// chains of calls that leave files as users have them.

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::test {

// Why a test that needs `tools` (gdalwarp, gdal_translate, gdal_merge.py,
// ...) cannot run: "gdal_merge.py is not installed (Debian: gdal-bin)" for
// the first one not found on PATH; empty when every one is there.
std::string missing_gdal_tools(const std::vector<std::string>& tools);

// Runs argv[0] (found on PATH) with the rest as its arguments, no shell in
// between; a failure (exit status other than 0) throws std::runtime_error
// with the command and what it printed.
void run_gdal_tool(const std::vector<std::string>& argv);

}  // namespace vesk::test
