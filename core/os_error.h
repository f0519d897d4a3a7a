// The operating system's text for an errno value.
//
// Error texts the node reports for failed system calls (file operations,
// process starts, signals) are the platform's own messages. Thread-safe.
#pragma once

#include <string>

namespace vornu {

// The message for `err` as strerror formats it ("No such file or directory").
std::string os_error_text(int err);

}  // namespace vornu
