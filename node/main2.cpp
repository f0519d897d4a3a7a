#include "node/main2.h"

#include <fmt/format.h>

#include "core/config/env_config.h"
#include "core/config/runtime_paths.h"
#include "core/env.h"
#include "core/logger.h"
#include "core/norm_join_path.h"
#include "node/configs/config_handler.h"

namespace vornu {

Status run_node_startup() {
    env_set("VORNU_MODULE", "Vornu_Node");
    auto paths = build_runtime_paths(true);
    if (!paths) return make_error(paths.error());
    const Logger logger = new_logger_from_config_file(paths->logFile, paths->configFile);
    log_info(logger, "Logger started");

    log_info(logger, "Starting Vornu_Node_Vask");
    log_info(logger, fmt::format("Config path: \"{}\"", norm_join_path({paths->configFile})));
    auto config = load_node_config(*paths);
    if (!config) return make_error(config.error());
    log_info(logger, json_dump_pretty(redact_config_secrets(env_config_or_empty())));
    log_info(logger, "Config validation passed");

    // TODO: remove once the server connection and the node start are built.
    log_warn(logger,
             "Temporary build: the connection to the server is not built yet, the node stops here");
    return {};
}

}  // namespace vornu
