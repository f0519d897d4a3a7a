// Lists every file below a folder, at any depth, depth first.
//
// The cache cleaner collects the files of its cache folders with this.
// Unreadable folders are skipped quietly; an entry whose metadata cannot be
// read is logged at ERROR (the error's text alone) and skipped. A symbolic
// link is listed as itself and never descended into, so the walk stays below
// its start and always ends (the start itself may be a link and is read).
// The walk yields every hundred entries of a folder. Runs on the calling
// thread; no shared state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/set_imm.h"

namespace vornu {

std::vector<std::string> get_all_files_in_dir(const std::string& dir, const Logger& logger);

// Appends to `files` and returns it; `yield_step` runs before entries 1, 101, 201 ...
std::vector<std::string> get_all_files_in_dir(const std::string& dir,
                                              std::vector<std::string> files, const Logger& logger,
                                              const std::function<void()>& yield_step = set_imm);

}  // namespace vornu
