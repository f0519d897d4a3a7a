// The unmapped node's transcode cache cleaner: the body of the thread
// "vornu-node-cache-cleaner".
//
// Not available in this build: the thread logs that the cleaner is not
// available and ends; no cache file is looked at or deleted.
#pragma once

#include "core/logger.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"

namespace vornu {

void run_unmapped_cache_cleaner(ServerConnection connection, NodeConfig config, Logger logger);

}  // namespace vornu
