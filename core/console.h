// Standard output shared by the log's console copy and the tray status line.
//
// Both write whole lines from many threads; one process-wide lock keeps every
// line in one piece. Thread-safe.
#pragma once

#include <string_view>

namespace vornu {

// Writes the text to standard output in one locked write (errors ignored).
void console_write(std::string_view text);

// Writes the text to standard error in one write (errors ignored).
void console_write_err(std::string_view text);

}  // namespace vornu
