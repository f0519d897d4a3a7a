// A Logger that writes into the test's own temporary folder, and its lines
// read back without time stamps, as "LEVEL message".
//
// The log file is written through, so lines written by a forked child (a death
// test) can be read by the test after the child ended.
#pragma once

#include <string>
#include <vector>

#include "core/logger.h"
#include "tests/support/temp_dir.h"

namespace vornu::test {

class LogCapture {
  public:
    LogCapture();

    const Logger& logger() const { return logger_; }
    // Every line written so far, e.g. "INFO Checking Server version".
    std::vector<std::string> lines() const;
    // How many lines equal `line`.
    size_t count(const std::string& line) const;

  private:
    TempDir dir_;
    Logger logger_;
};

}  // namespace vornu::test
