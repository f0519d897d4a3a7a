// Vornu_Node: the worker node's entry point.
#include "core/console.h"
#include "node/main2.h"

int main() {
    const vornu::Status started = vornu::run_node_startup();
    if (!started) {
        vornu::console_write_err("Vornu_Node_Vask failed: " + started.error() + "\n");
        return 1;
    }
    return 0;
}
