// Vornu_Node: the worker node's entry point.
#include <utility>

#include "core/console.h"
#include "core/memory_return.h"
#include "core/process/exit_process.h"
#include "core/process/ignore_sigpipe.h"
#include "node/main2.h"

int main() {
    // Before any thread: a write to a child that has died must fail with EPIPE,
    // not end the node.
    vornu::ignore_sigpipe();
    vornu::set_up_allocator();
    auto started = vornu::run_node_startup();
    if (!started) {
        vornu::console_write_err("Vornu_Node_Vask failed: " + started.error() + "\n");
        vornu::exit_process(1);
    }
    vornu::run_node_main(std::move(*started));
}
