// Files that an earlier run of the program left behind when it was killed.
#pragma once

namespace plovin::bootstrap {

// Removes the temporary files of atomic writes that a killed run left
// beside config.ini, the registry files and the autostart entry; those of a
// live process of this program stay. Each removal is logged.
void remove_leftover_files();

}  // namespace plovin::bootstrap
