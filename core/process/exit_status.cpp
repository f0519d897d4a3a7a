/*
 * Turns a waitpid status word into an ExitStatus and renders it: number() gives the exit code or
 * the negated signal, and text() gives the readable form.
 */
#include "core/process/exit_status.h"

#include <string.h>
#include <sys/wait.h>

#include <fmt/format.h>

namespace vornu {

int ExitStatus::number() const {
    if (code) return *code;
    // A death by SIGKILL (9) gives -9; a lost status has signal 0 and gives 0.
    return -signal;
}

std::string ExitStatus::text() const {
    if (code) return fmt::format("exit code: {}", *code);
    if (signal != 0) return fmt::format("signal: {} ({})", signal, signal_name(signal));
    // Reached only when neither a code nor a signal was recorded.
    return "exit status unknown";
}

ExitStatus exit_status_from_wait(int wait_status) {
    ExitStatus status;
    if (WIFEXITED(wait_status)) {
        status.code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        status.signal = WTERMSIG(wait_status);
    }
    return status;
}

std::string signal_name(int signal) {
    if (const char* abbrev = sigabbrev_np(signal)) return fmt::format("SIG{}", abbrev);
    return fmt::format("SIGNUM{}", signal);
}

}  // namespace vornu
