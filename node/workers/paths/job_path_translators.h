// The translators of one job, and the check that its paths survive the way
// to the node and back.
//
// A mapped node uses its configured translators. An unmapped node works in
// its cache: each library folder's first level (/mnt, //nas, C:) stands for
// a folder of that name under `unmappedNodeCache`; the worker loop publishes
// the list of the job that started last in `vornuConfig`'s "pathTranslators",
// which get_path_translators reads. Before a job runs, its task object and
// library settings are translated to the node and back: a file id or cache
// path that does not come back unchanged means a wrong translator, reported
// in the job report, and the job does not go on.
//
// Plain functions of their arguments plus the environment readings; any
// thread. run_path_translator_tests pauses 500 ms before each failure block.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interfaces/path_translator_record.h"
#include "core/json.h"
#include "core/sleeper.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr std::chrono::milliseconds PATH_TEST_FAILURE_PAUSE{500};

bool is_unmapped_node(const NodeConfig& config);

// Unmapped node: the environment list, when it holds a translator with both
// sides set (only such entries are kept); otherwise, and on a mapped node,
// the configured list.
std::vector<IpathTranslators> get_path_translators(const NodeConfig& config);

IpathTranslators make_unmapped_translator(std::string_view folder, std::string_view cache_root);

struct UnmappedPathTranslators {
    std::vector<IpathTranslators> list;
    IpathTranslators folder;
    IpathTranslators cache;
};

// The list with the folder's and the cache's translators appended, each only
// when no entry has its `server` text yet.
UnmappedPathTranslators build_unmapped_path_translators(std::string_view folder,
                                                        std::string_view cache,
                                                        std::string_view cache_root,
                                                        const std::vector<IpathTranslators>& list);

std::vector<IpathTranslators> build_unmapped_job_translators(const NodeConfig& config,
                                                             const Json& library_settings);

// The translators every job operation uses.
std::vector<IpathTranslators> job_path_translators(const NodeConfig& config,
                                                   const Json& library_settings);

Json translate_json_paths_for_job(const Json& value, std::string_view direction,
                                  const NodeConfig& config, const Json& library_settings);

std::string translate_job_path_to_node(const NodeConfig& config, const Json& library_settings,
                                       std::string_view path);
std::string translate_job_path_to_server(const NodeConfig& config, const Json& library_settings,
                                         std::string_view path);

// Where the test's lines go: one text for the given job's report.
using PathTestReportWriter = std::function<void(const Json& job, std::string text)>;

// Compares the task's "/originalLibraryFile/_id" and the settings' "cache"
// before translation with the values after the way to the node and back.
bool run_path_translator_tests(const NodeConfig& config, const std::string& worker_id,
                               const Json& task, const Json& translated_task,
                               const Json& library_settings, const Json& translated_settings,
                               const PathTestReportWriter& report,
                               const Sleeper& sleep = real_sleep);

// The job's check before it runs, reported through update_job_report.
bool translate_job_objects_to_node(const ServerConnection& connection, const NodeConfig& config,
                                   const std::string& worker_id, const Json& task,
                                   const Json& library_settings);

}  // namespace vornu
