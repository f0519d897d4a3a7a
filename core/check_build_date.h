// The build-date self-test: does the running build carry a valid build date
// that agrees with the environment's BUILD_DATE?
//
// Run by the start-up self-tests when `runTests` is "true". It writes what it
// compares and one ERROR line per failed check. Any thread.
#pragma once

#include "core/config/runtime_paths.h"
#include "core/logger.h"

namespace vornu {

// True when at least one check failed.
bool check_build_date(const AppContext& context, const Logger& logger);

}  // namespace vornu
