/*
 * Builds the path translators a job uses and checks them by a round trip. An unmapped node maps
 * each first path level of the library folder and cache to a folder under unmappedNodeCache; a
 * mapped node uses its configured list. The translate functions apply the chosen list to JSON
 * values or single paths. translate_job_objects_to_node translates a task and its settings to the
 * node and back, then reports whether the file id and cache returned unchanged.
 */
#include "node/workers/paths/job_path_translators.h"

#include <fmt/format.h>

#include <optional>

#include "core/config/env_config.h"
#include "core/json_access.h"
#include "node/utils/update_job.h"
#include "node/workers/paths/path_translator.h"

namespace vornu {
namespace {

// Translators are matched by their exact server text only; node sides are not compared.
bool has_server(const std::vector<IpathTranslators>& list, const std::string& server) {
    for (const IpathTranslators& entry : list)
        if (entry.server == server) return true;
    return false;
}

// The first level of a folder path: up to the first "/" (from index 1 on)
// that is not part of a run of slashes, so "//nas/share" gives "//nas".
std::string first_path_level(std::string_view folder) {
    // Traced examples: "/mnt/media" gives "/mnt", "C:/x" gives "C:", "/mnt/" gives "/mnt", a path
    // with no qualifying slash such as "media" is returned whole, and "/" alone gives an empty
    // level.
    if (folder == "/") return {};
    for (size_t i = 1; i < folder.size(); ++i) {
        if (folder[i] != '/') continue;
        const bool before_ok = folder[i - 1] != '/';
        const bool after_ok = i + 1 >= folder.size() || folder[i + 1] != '/';
        if (before_ok && after_ok) return std::string(folder.substr(0, i));
    }
    return std::string(folder);
}

// Any JSON exception raised while building or following the pointer counts as absent instead of
// propagating.
std::optional<Json> value_at(const Json& value, const char* pointer) {
    try {
        const Json::json_pointer ptr(pointer);
        if (!value.contains(ptr)) return std::nullopt;
        return value.at(ptr);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Keys are looked up only on objects; anything else, including null settings, gives nullopt.
std::optional<Json> member(const Json& value, const char* key) {
    if (!value.is_object() || !value.contains(key)) return std::nullopt;
    return value[key];
}

Json job_of(const Json& task) {
    return task.is_object() && task.contains("job") ? task["job"] : Json(nullptr);
}

}  // namespace

bool is_unmapped_node(const NodeConfig& config) {
    return config.nodeType == "unmapped";
}

// Only an unmapped node reads the environment, and it drops entries missing either side. If
// nothing remains, the value is not an array, or it fails to deserialize, the configured list is
// used instead.
std::vector<IpathTranslators> get_path_translators(const NodeConfig& config) {
    if (is_unmapped_node(config)) {
        Json entry = get_env_config_value("pathTranslators");
        if (entry.is_array()) {
            if (auto list = deserialize_path_translators(entry)) {
                std::vector<IpathTranslators> kept;
                for (IpathTranslators& translator : *list)
                    if (!translator.server.empty() && !translator.node.empty())
                        kept.push_back(std::move(translator));
                if (!kept.empty()) return kept;
            }
        }
    }
    return clone_path_translators(config.pathTranslators);
}

// Keeps only ASCII letters and digits of the first level as the folder name. With root "/cache",
// "//nas/share" maps server "//nas" to node "/cache/nas", and "C:/media" maps "C:" to "/cache/C".
IpathTranslators make_unmapped_translator(std::string_view folder, std::string_view cache_root) {
    IpathTranslators translator;
    translator.server = first_path_level(folder);
    std::string reduced;
    for (char c : translator.server)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            reduced.push_back(c);
    translator.node = std::string(cache_root) + "/" + reduced;
    return translator;
}

// The folder translator goes first, then the cache one. has_server already sees the appended
// folder entry, so folder "/mnt/a" and cache "/mnt/b" add a single "/mnt" entry. The folder and
// cache members are returned whether or not they were appended.
UnmappedPathTranslators build_unmapped_path_translators(std::string_view folder,
                                                        std::string_view cache,
                                                        std::string_view cache_root,
                                                        const std::vector<IpathTranslators>& list) {
    UnmappedPathTranslators out;
    out.list = clone_path_translators(list);
    out.folder = make_unmapped_translator(folder, cache_root);
    if (!has_server(out.list, out.folder.server)) out.list.push_back(out.folder);
    out.cache = make_unmapped_translator(cache, cache_root);
    if (!has_server(out.list, out.cache.server)) out.list.push_back(out.cache);
    return out;
}

std::vector<IpathTranslators> build_unmapped_job_translators(const NodeConfig& config,
                                                             const Json& library_settings) {
    // Starts from config.pathTranslators, not from the environment list that get_path_translators
    // would return.
    const std::string folder = json_get_string(library_settings, "folder");
    const std::string cache = json_get_string(library_settings, "cache");
    // A library that already lies in the cache needs no extra translators.
    if (folder.starts_with(config.unmappedNodeCache))
        return clone_path_translators(config.pathTranslators);
    return build_unmapped_path_translators(folder, cache, config.unmappedNodeCache,
                                           config.pathTranslators)
        .list;
}

std::vector<IpathTranslators> job_path_translators(const NodeConfig& config,
                                                   const Json& library_settings) {
    if (is_unmapped_node(config)) return build_unmapped_job_translators(config, library_settings);
    return get_path_translators(config);
}

Json translate_json_paths_for_job(const Json& value, std::string_view direction,
                                  const NodeConfig& config, const Json& library_settings) {
    return translate_json_paths_env_verbose(value, direction,
                                            job_path_translators(config, library_settings));
}

std::string translate_job_path_to_node(const NodeConfig& config, const Json& library_settings,
                                       std::string_view path) {
    return translate_path_server_to_node(path, job_path_translators(config, library_settings));
}

std::string translate_job_path_to_server(const NodeConfig& config, const Json& library_settings,
                                         std::string_view path) {
    // Reuses translate_path_server_to_node, applied to the job's list after
    // convert_path_translators_in_place has processed it.
    return translate_path_server_to_node(
        path, convert_path_translators_in_place(job_path_translators(config, library_settings)));
}

bool run_path_translator_tests(const NodeConfig& config, const std::string& worker_id,
                               const Json& task, const Json& translated_task,
                               const Json& library_settings, const Json& translated_settings,
                               const PathTestReportWriter& report, const Sleeper& sleep) {
    // Report lines are written against the translated task's job; a task without "job" reports
    // against null.
    const Json job = job_of(translated_task);
    auto write = [&](const std::string& text) {
        report(job, fmt::format("Worker[{}]:{}", worker_id, text));
    };
    constexpr const char* kFileId = "/originalLibraryFile/_id";
    const auto a = value_at(task, kFileId);
    const auto c = member(library_settings, "cache");
    write("Running path translator tests");
    const auto a1 = value_at(translated_task, kFileId);
    const auto c1 = member(translated_settings, "cache");
    // Back with the translators of the same job (built from its own settings).
    const Json task_back =
        translate_json_paths_for_job(translated_task, kNodeToServer, config, library_settings);
    // Settings are translated back with the translators built from the untranslated settings, the
    // same list that produced them.
    const Json settings_back =
        translate_json_paths_for_job(translated_settings, kNodeToServer, config, library_settings);
    const auto a2 = value_at(task_back, kFileId);
    const auto c2 = member(settings_back, "cache");

    // Optionals compare equal when both are absent, so a task without a file id, or settings
    // without a cache, still pass.
    if (a == a2 && c == c2) {
        write("Path translator tests passed");
        return true;
    }
    write("Error running path translator tests");
    write("One or more path translators is incorrect");
    auto show = [&](const char* label, const std::optional<Json>& value) {
        write(fmt::format("{}\"{}\"", label, value_to_text_or_undefined(value)));
    };
    // Each failing value prints its server, node and returned forms after a
    // PATH_TEST_FAILURE_PAUSE, so two failures wait 1 s in total.
    if (a != a2) {
        sleep(PATH_TEST_FAILURE_PAUSE);
        show("Filepath on server: ", a);
        show("Filepath on node: ", a1);
        show("Filepath when returned to server: ", a2);
    }
    if (c != c2) {
        sleep(PATH_TEST_FAILURE_PAUSE);
        show("Cache on server: ", c);
        show("Cache on node: ", c1);
        show("Cache when returned to server: ", c2);
    }
    return false;
}

bool translate_job_objects_to_node(const ServerConnection& connection, const NodeConfig& config,
                                   const std::string& worker_id, const Json& task,
                                   const Json& library_settings) {
    update_job_report(connection, job_of(task),
                      fmt::format("Worker[{}]:Path translating objects", worker_id));
    const Json translated_task =
        translate_json_paths_for_job(task, kServerToNode, config, library_settings);
    // The settings are both translated and used as the source of the translators, so one settings
    // object decides the paths of task and settings alike.
    const Json translated_settings =
        translate_json_paths_for_job(library_settings, kServerToNode, config, library_settings);
    return run_path_translator_tests(config, worker_id, task, translated_task, library_settings,
                                     translated_settings,
                                     [&connection](const Json& job, std::string text) {
                                         update_job_report(connection, job, std::move(text));
                                     });
}

}  // namespace vornu
