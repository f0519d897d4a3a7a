/*
 * Ignores both arguments and returns the fixed unavailable error on every call.
 */
#include "core/auto_updates/auto_updater_v2.h"

namespace vornu {

Status run_startup_update_cleanup(const RuntimePaths& /*paths*/, const Logger& /*logger*/) {
    return make_error(STARTUP_CLEANUP_UNAVAILABLE);
}

}  // namespace vornu
