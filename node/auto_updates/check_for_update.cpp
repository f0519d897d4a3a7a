/*
 * Decides what an update run must do. check_for_update reads the updater configuration and the
 * package index it names, with retries, and resolves the target version unless the caller requires
 * one. It then builds the archive's address and, for a release, reads the build manifest beside it
 * for a build date and a SHA-256 digest. Those results are stored in the context. The tracker
 * snapshot, any staged build and the running version then decide whether it returns the download
 * and install steps, only the apply step, or nothing.
 */
#include "node/auto_updates/check_for_update.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include "core/auto_updates/auto_update_log.h"
#include "core/auto_updates/dev_version_utils.h"
#include "core/auto_updates/running_app_guard.h"
#include "core/auto_updates/update_paths.h"
#include "core/env.h"
#include "core/jobs/get_package_index.h"
#include "core/trim_unicode.h"
#include "node/utils/plain_fetch.h"

namespace vornu {
namespace {

// Levels passed to log_auto_update.
constexpr int kInfo = 0;
constexpr int kError = 1;
constexpr int kWarn = 2;

// Each field is empty when the manifest lacks it or could not be read.
struct Manifest {
    std::optional<std::string> buildDate;
    std::optional<std::string> sha256;
};

struct DownloadInfo {
    ParsedVersion target;
    std::string downloadUrl;
    std::optional<std::string> sha256;
};

// One attempt: the updater configuration, then the index it names. The
// version store's base is kept even when the index cannot be read.
Result<PackageIndex> fetch_package_index(const std::string& serviceUrl,
                                         VersionStoreTarget& source) {
    // If the configuration cannot be fetched, source.base_url keeps whatever it held before.
    auto config = fetch_url_json(serviceUrl + "/api/v2/updater-config");
    if (!config) return make_error(config.error());
    auto indexUrl = read_pkg_index(config.value());
    if (!indexUrl) return make_error(indexUrl.error());
    const Json* url = config->is_object() && config->contains("url") ? &config->at("url") : nullptr;
    // A missing or non-string "url" leaves an empty base, so release addresses would then begin
    // directly with the version.
    source.base_url = url != nullptr && url->is_string() ? url->get<std::string>() : "";
    auto index = fetch_url_json(indexUrl.value());
    if (!index) return make_error(index.error());
    return package_index_from_json(index.value());
}

PackageIndex get_package_index(AutoUpdaterContext& context, const std::string& serviceUrl,
                               VersionStoreTarget& source) {
    // There are PACKAGE_INDEX_ATTEMPTS tries, with a wait of PACKAGE_INDEX_RETRY_WAIT between them
    // and no wait after the last.
    for (int attempt = 1; attempt <= PACKAGE_INDEX_ATTEMPTS; ++attempt) {
        auto index = fetch_package_index(serviceUrl, source);
        if (index) return std::move(index.value());
        if (attempt < PACKAGE_INDEX_ATTEMPTS) {
            log_error(context.logger, "Failed to get package index, retrying in 5 seconds");
            log_error(context.logger, index.error());
            context.sleeper(PACKAGE_INDEX_RETRY_WAIT);
        } else {
            log_error(context.logger, index.error());
        }
    }
    // Returns an empty index rather than an error, so that a version the caller requires can still
    // be used.
    return {};
}

Result<std::string> get_required_version(AutoUpdaterContext& context, const std::string& serviceUrl,
                                         VersionStoreTarget& source, const std::string& module,
                                         const std::optional<std::string>& requiredVersion) {
    // A platform already set in the target is kept; only an empty one is filled in.
    if (source.platform_arch.empty()) source.platform_arch = get_platform_arch(module);
    PackageIndex index = get_package_index(context, serviceUrl, source);
    std::optional<std::string> resolved = resolve_target_version(
        std::move(index), source.platform_arch, module, std::string(LATEST_VERSION));
    // The caller's required version wins even when the index resolved a different one.
    std::optional<std::string> target = requiredVersion ? requiredVersion : resolved;
    if (!target) return make_error("Failed to get required version");
    // The target becomes part of file names and addresses: a text from the
    // server or the index must not lead anywhere else.
    if (auto plain = check_target_version_text(*target); !plain) return make_error(plain.error());
    return *target;
}

// The manifest's build date and digest. Never fails: an unreadable manifest
// gives neither after its five attempts.
Manifest fetch_manifest(AutoUpdaterContext& context, const std::string& url) {
    // Holds the latest failure for the retry logs and the final log.
    std::string lastError;
    for (int attempt = 1; attempt <= MANIFEST_ATTEMPTS; ++attempt) {
        auto text = fetch_url_text(url);
        if (text) {
            try {
                const Json manifest = Json::parse(text.value());
                Manifest found;
                if (manifest.is_object()) {
                    const auto digest = manifest.find("sha256");
                    if (digest != manifest.end() && !digest->is_null()) {
                        found.sha256 =
                            digest->is_string() ? digest->get<std::string>() : digest->dump();
                    }
                    const auto date = manifest.find("buildDate");
                    if (date != manifest.end() && date->is_string()) {
                        const std::string trimmed = trimmed_unicode(date->get<std::string>());
                        // A date that is only white space counts as no date.
                        if (!trimmed.empty()) found.buildDate = trimmed;
                    }
                }
                // A manifest that parses but has no date is still returned as it is, without
                // retrying.
                if (!found.buildDate) {
                    log_auto_update(
                        context.logger, kWarn,
                        fmt::format("No manifest build date found in manifest {}", url));
                }
                return found;
            } catch (const Json::exception& e) {
                lastError = e.what();
            }
        } else {
            lastError = text.error();
        }
        if (attempt < MANIFEST_ATTEMPTS) {
            log_auto_update(context.logger, kWarn,
                            fmt::format("Failed to fetch manifest {} (attempt {}/5): {}", url,
                                        attempt, lastError));
            // The wait grows with each attempt: 1 s after the first failure, 2 s after the second,
            // and none after the last.
            context.sleeper(std::chrono::seconds(attempt));
        }
    }
    log_auto_update(
        context.logger, kWarn,
        fmt::format("Failed to fetch manifest {} after 5 attempts: {}", url, lastError));
    return {};
}

Result<DownloadInfo> get_download_info(AutoUpdaterContext& context, const std::string& target,
                                       const VersionStoreTarget& source,
                                       const std::string& module) {
    // The target is parsed once; the address and digest are filled in below.
    DownloadInfo info{parse_dev_version(target), "", std::nullopt};
    auto link = build_version_download_url(info.target, source, module);
    if (!link) return make_error(link.error());
    const std::string trimmed = trimmed_unicode(link.value());
    if (trimmed.empty()) {
        return make_error(
            fmt::format("No download link found for version {}", info.target.version));
    }
    // Only a release .zip gets a manifest, read from the archive's address plus ".manifest.json",
    // as in "B/2.1/linux_x64/M.zip.manifest.json". Development builds already name their date and
    // get no digest.
    if (!info.target.is_dev && trimmed.ends_with(".zip")) {
        Manifest manifest = fetch_manifest(context, trimmed + ".manifest.json");
        // The target's own build date is replaced only when the manifest gives one.
        if (manifest.buildDate) info.target.build_date = std::move(manifest.buildDate);
        info.sha256 = std::move(manifest.sha256);
    }
    info.downloadUrl = std::move(link.value());
    return info;
}

// The build an earlier attempt staged: still a folder in its place, and not
// the one the node runs from.
bool staged_build_present(const RuntimePaths& paths) {
    const std::filesystem::path staged = new_version_dir_path(paths);
    // lstat does not follow links, so a link to a folder does not count as a staged build.
    struct stat st {};
    return ::lstat(staged.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           !holds_running_app(staged, paths);
}

// Why a target that is not downloaded brings no build to install.
std::string no_new_build_reason(const ParsedVersion& target, const AppContext& app) {
    // Chosen when a release names no build date, so the build cannot be told apart from the
    // running one.
    if (!target.is_dev && !target.build_date)
        return fmt::format(
            "the release {} is the running version and names no build date to tell its build "
            "from the running one ({})",
            target.text, app.buildDate);
    return fmt::format("the release {} is the running build ({})", target.text, app.buildDate);
}

}  // namespace

std::string update_ready_message(const std::string& target) {
    return fmt::format("Update v{} ready, press 'Relaunch' at top of Web UI to apply update",
                       target);
}

Result<std::vector<AutoUpdaterStep>> check_for_update(
    AutoUpdaterContext& context, const std::optional<std::string>& requiredVersion,
    bool includeApply, const std::string& updateServiceUrl) {
    // Cleared first so that a check failing below cannot leave an earlier check's digest in the
    // context.
    context.archiveSha256.reset();
    const AppContext app = build_app_context(context.runtimePaths);
    VersionStoreTarget source = new_version_store_target(app.moduleName);

    auto target =
        get_required_version(context, updateServiceUrl, source, app.moduleName, requiredVersion);
    if (!target) return make_error(target.error());
    log_auto_update(context.logger, kInfo, fmt::format("Resolved target: {}", target.value()));

    auto info = get_download_info(context, target.value(), source, app.moduleName);
    if (!info) return make_error(info.error());
    context.targetVersion = info->target.text;
    context.downloadUrl = info->downloadUrl;
    context.archiveSha256 = info->sha256;

    const UpdaterTracker& tracker = context.trackerCache;
    // A staged build counts only when the tracker says ready and the folder is still there and is
    // not the running one.
    const bool staged = tracker.UpdateReady && staged_build_present(context.runtimePaths);
    // The tracker records a ready version other than the one just resolved.
    const bool newer =
        !tracker.UpdateReadyVersion.empty() && tracker.UpdateReadyVersion != info->target.text;
    // The target differs from the running version and build date, as version_differs judges it,
    // and no staged build already covers it.
    const bool needed = version_differs(info->target, app.version, app.buildDate) && !staged;
    if (newer) {
        log_auto_update(context.logger, kInfo,
                        fmt::format("Newer update available \"{}\" than downloaded: \"{}\"",
                                    info->target.text, tracker.UpdateReadyVersion));
    }
    const std::string ready = update_ready_message(info->target.text);

    std::vector<AutoUpdaterStep> steps;
    // Any of these conditions, or the environment value debugAutoUpdate set to "true", leads to a
    // full download and install.
    if (newer || needed || env_equals("debugAutoUpdate", "true")) {
        // The ready flag is cleared both in the snapshot and in the stored tracker before the new
        // steps are built. If storing it fails, the whole check fails.
        context.trackerCache.UpdateReady = false;
        if (auto set = set_updater_tracker(UpdaterTrackerKey::UpdateReady, false); !set) {
            return make_error(set.error());
        }
        steps = build_update_steps(ready);
        // The steps are still returned; the download then runs without a digest to compare.
        if (!context.archiveSha256) {
            log_auto_update(
                context.logger, kWarn,
                fmt::format("No SHA-256 digest for {}, the archive will not be verified",
                            context.downloadUrl));
        }
    } else if (staged) {
        log_auto_update(
            context.logger, kInfo,
            fmt::format("Update v{} already downloaded. {}", context.targetVersion, ready));
    } else if (includeApply) {
        // Handing over would only start the same build again, into the same
        // mismatch, at every start.
        log_auto_update(context.logger, kError,
                        fmt::format("No new build to install: {}; the node keeps running",
                                    no_new_build_reason(info->target, app)));
        // Returns an empty list, not an error, so the caller carries on without handing over.
        return steps;
    }
    // The apply step always comes last, after any download and install steps.
    if (includeApply) steps.push_back(apply_update_step());
    return steps;
}

}  // namespace vornu
