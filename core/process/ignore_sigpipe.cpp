/*
 * Ignores SIGPIPE process-wide, so a write to a closed pipe fails with EPIPE instead.
 */
#include "core/process/ignore_sigpipe.h"

#include <signal.h>

namespace vornu {

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace vornu
