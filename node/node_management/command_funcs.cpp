#include "node/node_management/command_funcs.h"

namespace vornu {

void spawn_command_action_thread(std::vector<NodeCommandAction> actions,
                                 const RunStateHandle& /*run_state*/, const Logger& logger,
                                 const NodeContext& /*context*/, const SocketHandle& /*socket*/) {
    if (actions.empty()) return;
    for (const auto& action : actions) {
        if (std::holds_alternative<SyncPluginsAction>(action)) {
            log_warn(logger, "Plugin sync is not available in this build; plugins stay unsynced");
        }
    }
}

}  // namespace vornu
