#include "core/run_external_command.h"

#include <fmt/format.h>

#include "core/plugin_runner_bridge/bounded_tail.h"
#include "core/process/child_process.h"
#include "core/process/exit_process.h"
#include "core/utf8.h"

namespace vornu {

Result<std::string> run_external_command(const std::string& program,
                                         const std::vector<std::string>& args) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    // No parent-death signal: a program editing a file in place must be
    // allowed to finish even when the node goes.
    options.parent_death_signal = 0;
    auto child = spawn_child(options);
    if (!child) return make_error(child.error());
    // A node that ends itself (restart, version gate) leaves it to finish too.
    const pid_t pid = (*child)->pid();
    spare_child_at_exit(pid);
    struct Unspare {
        pid_t pid;
        ~Unspare() { unspare_child_at_exit(pid); }
    } unspare{pid};

    std::string out;
    std::string err;
    (*child)->read_output(
        [&out](std::string_view chunk) {
            append_bounded_tail(out, chunk, EXTERNAL_COMMAND_OUTPUT_TAIL);
        },
        [&err](std::string_view chunk) {
            append_bounded_tail(err, chunk, EXTERNAL_COMMAND_OUTPUT_TAIL);
        });
    const ExitStatus status = (*child)->wait();
    if (!status.success()) {
        return make_error(fmt::format("Command failed with exit code {}: {}", status.number(),
                                      to_utf8_lossy(err)));
    }
    return to_utf8_lossy(out);
}

}  // namespace vornu
