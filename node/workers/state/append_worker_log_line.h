// Worker lines in a job's report: "Worker[{id}]:" and the message, with no
// blank after the colon, handed to the job report (which adds the node's own
// prefix and queues the text). Never waits for the server; any thread.
#pragma once

#include <string>

#include "core/json.h"
#include "node/utils/server_connection.h"

namespace vornu {

std::string worker_log_line_text(const std::string& worker_id, const std::string& message);

void append_worker_log_line(const ServerConnection& connection, const std::string& worker_id,
                            const Json& job, const std::string& message);

}  // namespace vornu
