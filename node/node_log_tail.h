// The node log tail: what the server gets when it asks for the node's log.
//
// Only the end of the current log file is read (never the ".1" and ".2"
// backups), so a large log costs no more than the tail itself. The log is
// read without the Logger's lock while other threads may write to it: a line
// being written at that moment may be cut at the end. Bytes that are not
// valid UTF-8 become U+FFFD. Any thread; never fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vornu {

inline constexpr size_t NODE_LOG_TAIL_CHARS = 100000;

// The last `max_chars` code points of the file (all of it when shorter);
// the empty text when it cannot be read.
std::string read_log_tail(const std::filesystem::path& file, size_t max_chars);

// The tail of the node's current log file, found afresh from the runtime
// paths; the empty text on any failure.
std::string read_node_log_tail();

}  // namespace vornu
