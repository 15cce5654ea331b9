// Unpacking a plugin's package into the folder that holds it, whole or not
// at all.
#pragma once

#include "tools/zip.hpp"

#include <string>

namespace plovin::services::plugins {

// Unpacks the package into its own folder: files of the same names are
// replaced, other files (the plugin's config.ini, its logs) stay.
//
// The package moves into a staging folder beside the plugin's folder
// (`.<folder>.unpack-…`) and is extracted there within `limits`; only when
// every entry extracted are the files renamed into place, one by one, each
// old file moved aside first and put back if a later rename fails. A file
// that is loaded or running (a library, a plugin's program) is therefore
// replaced by rename, never rewritten. Then the package moves back and the
// staging folder goes.
//
// A package that does not unpack is dropped with its staging folder and
// the plugin's folder is left exactly as it was: a missing package is one
// the next check downloads again. A run killed midway leaves its package
// inside the staging folder, so the next check downloads it again too;
// staging folders left that way are removed first.
bool unpack_plugin_package(const std::string& package_path, const tools::UnzipLimits& limits = {});

// Removes the staging folders a killed unpack of this package left behind.
void remove_unpack_leftovers(const std::string& package_path);

}  // namespace plovin::services::plugins
