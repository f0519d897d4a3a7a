// How a child process ended, and the node's text for it.
//
// A normal exit is shown as "exit code: N"; a death by signal as
// "signal: N (SIGNAME)" and, where a number is needed, as -N. Plain value
// type, safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace vornu {

struct ExitStatus {
    std::optional<int> code;  // set for a normal exit
    int signal = 0;           // set for a death by signal

    bool success() const { return code && *code == 0; }
    // False when the status was lost (someone else reaped the child): then
    // there is neither code nor signal and number() is 0, which must not be
    // read as a success.
    bool known() const { return code.has_value() || signal != 0; }
    // The exit code, or -signal for a death by signal.
    int number() const;
    // "exit code: N" or "signal: N (SIGNAME)".
    std::string text() const;
};

// Decodes a status word returned by waitpid.
ExitStatus exit_status_from_wait(int wait_status);

// "SIGKILL" for 9; a number the C library does not name gives "SIGNUM<N>".
std::string signal_name(int signal);

}  // namespace vornu
