// Running a program to read what it writes on its standard output.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace plovin::platform {

struct ProgramOutput {
    int exit_status = 0;  // exit code, or 128 + signal number
    std::string output;   // everything written to standard output
};

// Runs `argv` (argv[0] looked up on PATH when it holds no "/"; never through
// a shell) with standard input on /dev/null, standard output captured and
// standard error inherited, and waits until it ends. Fails with the system's
// text when it cannot be started.
std::expected<ProgramOutput, std::string> run_program_output(const std::vector<std::string>& argv);

}  // namespace plovin::platform
