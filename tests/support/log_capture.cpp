/*
 * Gives a test a Logger that writes node.log in its own TempDir, and reads that file back as
 * "LEVEL message" lines. Every call re-reads the whole file.
 */
#include "tests/support/log_capture.h"

#include <algorithm>
#include <sstream>

namespace vornu::test {

LogCapture::LogCapture() : logger_(new_logger_env_only((dir_.path() / "node.log").string())) {
    // The module is part of the separator that lines() searches for, so it has to match what the
    // logger writes.
    logger_.module = "Vornu_Node";
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream text(read_file(logger_.path));
    std::string line;
    const std::string separator = " " + logger_.module + " - ";
    while (std::getline(text, line)) {
        // "[timestamp] [LEVEL] module - message"
        const size_t levelStart = line.find("] [");
        const size_t levelEnd = line.find(']', levelStart + 3);
        // For "[t] [INFO] Vornu_Node - Hi" the level is the text between "] [" and the next "]",
        // and the message follows " Vornu_Node - ", giving "INFO Hi".
        const size_t messageStart = line.find(separator, levelEnd);
        if (levelStart == std::string::npos || levelEnd == std::string::npos ||
            messageStart == std::string::npos) {
            out.push_back(line);  // continuation of a message with line breaks
            continue;
        }
        out.push_back(line.substr(levelStart + 3, levelEnd - levelStart - 3) + " " +
                      line.substr(messageStart + separator.size()));
    }
    return out;
}

// Goes through lines(), so it also sees lines written since the last call.
size_t LogCapture::count(const std::string& line) const {
    const auto all = lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
}

}  // namespace vornu::test
