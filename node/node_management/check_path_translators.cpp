/*
 * Runs the translator path check off the start-up thread. The caller collects the non-empty node
 * paths and logs the first checking line itself, which is why the thread body skips that line for
 * the first path. The thread captures its own copies of the paths and the logger.
 */
#include "node/node_management/check_path_translators.h"

#include <sys/stat.h>

#include "core/node_error.h"
#include "core/thread_handler.h"

namespace vornu {
namespace {

void log_checking(const std::string& node_path, const Logger& logger) {
    log_info(logger, "Path translator: Checking Node path: \"" + node_path + "\"");
}

}  // namespace

void check_translator_node_path(const std::string& node_path, const Logger& logger) {
    struct stat info {};
    // Only whether stat succeeds matters: the metadata is discarded, and every failure reason
    // gives the same error line.
    if (::stat(node_path.c_str(), &info) == 0) {
        log_info(logger,
                 "Path translator: Success: Node path can be accessed: \"" + node_path + "\"");
    } else {
        log_error(logger,
                  "Path translator: Error: Node path cannot be accessed: \"" + node_path + "\"");
    }
}

void run_path_translator_check(const std::vector<std::string>& node_paths, const Logger& logger) {
    for (size_t i = 0; i < node_paths.size(); ++i) {
        // The first path's checking line was logged before the thread started.
        if (i > 0) log_checking(node_paths[i], logger);
        check_translator_node_path(node_paths[i], logger);
    }
}

void start_path_translator_check(const NodeConfig& config, const Logger& logger) {
    std::vector<std::string> node_paths;
    for (const auto& translator : config.pathTranslators)
        if (!translator.node.empty()) node_paths.push_back(translator.node);
    if (node_paths.empty()) return;
    log_checking(node_paths.front(), logger);
    auto thread =
        spawn_thread("", [node_paths, logger] { run_path_translator_check(node_paths, logger); });
    // When this throws, the first checking line has already been logged.
    if (!thread) throw NodeError("failed to spawn thread");
    thread->detach();
}

}  // namespace vornu
