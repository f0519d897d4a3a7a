// Job reports: the text of each job's report, sent to the server piece by
// piece ("api/v2/log-job-report") while the workers work.
//
// Every text is marked with the node's name ("Node[{name}]:"), cut into parts
// of at most JOB_REPORT_CHUNK_BYTES bytes when longer (never inside a UTF-8
// character; each part then starts with "[Part i/n]\n"), and handed to the
// request queue, which posts the parts in order. Callers never wait for the
// server and never learn whether a part arrived. Any thread may call; the
// only shared state is the request queue.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr size_t JOB_REPORT_CHUNK_BYTES = 5242880;
inline constexpr const char* JOB_REPORT_PATH = "api/v2/log-job-report";

// Prefixes, splits and queues the text.
void update_job_report(const ServerConnection& connection, const Json& job, std::string text);

// Queues one {"date", "job", "text"} message; the reply is not awaited.
void send_job_report_part(const ServerConnection& connection, const Json& job, std::string part);

// Front-to-back pieces of at most `max_bytes`; an end inside a multi-byte
// UTF-8 character moves back to that character's start.
std::vector<std::string_view> split_job_report_text(std::string_view text,
                                                    size_t max_bytes = JOB_REPORT_CHUNK_BYTES);

}  // namespace vornu
