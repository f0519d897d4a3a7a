#include "node/cache_clean/cache_clean.h"

namespace vornu {

void run_unmapped_cache_cleaner(ServerConnection /*connection*/, NodeConfig /*config*/,
                                Logger logger) {
    log_warn(logger, "Unmapped node cache cleaner is not available in this build");
}

}  // namespace vornu
