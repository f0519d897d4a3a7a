// Running a helper program to its end and taking its standard output (the
// statistics-tag writer, mkvpropedit, is the one user).
//
// The program gets the argument texts as they are (no shell), /dev/null as
// standard input, and is waited for without a time limit: it edits a file in
// place, and stopping it half-way could leave that file broken. For the same
// reason it is neither tracked for tree kills nor ended with the node (it is
// spared by exit_process and gets no parent-death signal). Only
// the last EXTERNAL_COMMAND_OUTPUT_TAIL bytes of each stream are kept, so a
// chatty program cannot fill the node's memory. Blocks the calling thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/result.h"

namespace vornu {

inline constexpr size_t EXTERNAL_COMMAND_OUTPUT_TAIL = 1024 * 1024;

// The standard output as text (invalid UTF-8 replaced). A program that cannot
// start fails with the system's text; one that exits non-zero, or dies by a
// signal N (shown as -N), with "Command failed with exit code {}: {stderr}".
Result<std::string> run_external_command(const std::string& program,
                                         const std::vector<std::string>& args);

}  // namespace vornu
