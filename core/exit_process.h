// Ending the node process with an exit code.
//
// The node ends itself on a few final verdicts (a rejected version, a closed
// auto-update gate). Other threads may still be running then, so the process
// ends at once after flushing the standard streams, without running static
// destructors under their feet; every log line is already on disk (the
// Logger writes each line through). The trees of the running tool children
// are killed first (children_ending_with_node.h). Callable from any thread.
#pragma once

#include <functional>

namespace vornu {

[[noreturn]] void exit_process(int code);

// How a component ends the process; tests hand in one that records the code.
// Production code passes exit_process.
using ExitProcess = std::function<void(int)>;

}  // namespace vornu
