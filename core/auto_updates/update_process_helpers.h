// Process operations of the auto-updater: a bounded probe of a program's
// output, and finding and ending a leftover updater by its name.
//
// Processes are found by scanning /proc: a process matches a name when its
// executable or the first word of its command line has that file name, or,
// when a script path is given, when its first argument is that script (the
// updater runtime is a wrapper that execs the script runtime, so its own
// name is in neither place). The node itself and its ancestors never match.
// Signals go through pidfds, so a pid reused meanwhile is never hit.
// Stateless; any thread. The probe blocks its thread for at most 5 s, the
// kill for the 1 s pause on its sleeper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/sleeper.h"

namespace vornu {

inline constexpr std::chrono::milliseconds COMMAND_OUTPUT_LIMIT{5000};
inline constexpr std::chrono::milliseconds KILL_BY_NAME_PAUSE{1000};

// Runs the program (no shell; stdin and stderr on /dev/null) and tells
// whether its standard output contains the needle, ASCII case ignored.
// False when it cannot start or has not ended within 5 s (it is then killed
// and reaped).
bool command_output_contains(const std::string& program, const std::vector<std::string>& args,
                             const std::string& needle);
// The same for the first line of the output only.
bool command_first_line_contains(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& needle);

// The processes matching the name (and script path, when not empty).
std::vector<pid_t> find_processes_by_name(const std::string& name,
                                          const std::string& scriptPath = "");

bool is_process_running(const std::string& name, const std::string& scriptPath = "");

// SIGTERM to every match, a 1 s pause, then INFO "[AutoUpdate] Trying
// killall -9 {}" and SIGKILL to the matches still running. The force flag is
// accepted for the callers' sake and changes nothing on this system.
void kill_process_by_name(const std::string& name, bool force, const Logger& logger,
                          const Sleeper& sleeper = real_sleep, const std::string& scriptPath = "");

}  // namespace vornu
