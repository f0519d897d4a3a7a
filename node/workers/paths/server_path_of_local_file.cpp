/*
 * Maps a node-local path to the server's view by running the server-to-node translation over the
 * node's translators with their sides swapped.
 */
#include "node/workers/paths/server_path_of_local_file.h"

#include "node/workers/paths/job_path_translators.h"
#include "node/workers/paths/path_translator.h"

namespace vornu {

std::string server_path_of_local_file(const NodeConfig& config, const std::string& local_path) {
    return translate_path_server_to_node(
        local_path, convert_path_translators_in_place(get_path_translators(config)));
}

}  // namespace vornu
