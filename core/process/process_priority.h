// The priority of the node's encoder processes.
//
// The server names a priority for ffmpeg and HandBrakeCLI; the node applies it
// as a nice value to every thread (/proc/<pid>/task) of each such process
// that it started itself (its descendants). Unrelated processes of the
// machine with the same name are never touched. Blocks the caller for a
// walk of /proc per tool and a few passes over each process's threads (a
// few milliseconds); failures are logged, never returned.
#pragma once

#include <string>

#include "core/logger.h"

namespace vornu {

enum class ProcessPriority { High, AboveNormal, Normal, BelowNormal, Low };

// "high", "above normal", "normal", "below normal", "low" after trimming and
// ASCII lower-casing; anything else is Normal.
ProcessPriority parse_process_priority(const std::string& text);

// High -10, AboveNormal -5, Normal 0, BelowNormal 10, Low 19.
int nice_value(ProcessPriority priority);

void set_encoder_process_priority(ProcessPriority priority, const Logger& logger);

}  // namespace vornu
