#include "node/auto_updates/spawn_update_script.h"

namespace vornu {

Result<std::optional<UpdaterProcessRecord>> spawn_update_script(AutoUpdaterContext& /*context*/,
                                                                const std::string& /*action*/,
                                                                bool /*exit_after_spawn*/) {
    return make_error(UPDATER_HAND_OVER_UNAVAILABLE);
}

}  // namespace vornu
