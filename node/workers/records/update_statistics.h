// Adding to the server's statistics counters: the library's own counter and
// the node-wide "statistics" document, in that order, through the database's
// "incdec" mode.
//
// The database requests repeat until the server answers, so a failed update
// is a reply holding "error"; the second update is sent whatever became of
// the first. Blocks the calling thread; nothing is shared between calls.
#pragma once

#include <string>
#include <vector>

#include "node/utils/server_connection.h"

namespace vornu {

struct NodeConfig;

// One "Error updating stats {collection}/{docID}/{key}: {error}" text per
// failed update; empty when both went through.
std::vector<std::string> update_statistics_lines(const ServerConnection& connection,
                                                 const NodeConfig& config,
                                                 const std::string& library_id,
                                                 const std::string& key, double inc);

// The same, each failure written at ERROR through the connection's logger.
void update_statistics(const ServerConnection& connection, const NodeConfig& config,
                       const std::string& library_id, const std::string& key, double inc);

}  // namespace vornu
