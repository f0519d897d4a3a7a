/*
 * Decides whether each npm package a plugin needs is already in the plugins folder, and runs the
 * bundled pnpm for those that are not. inspect_plugin_package compares the folder's package.json
 * declaration, then the package's own manifest under node_modules, then, for an exact wanted
 * version, that manifest's version. check_plugin_package_installed logs its verdict.
 * install_plugin_deps holds the folder's lock, prepares the folder, then installs one package per
 * pnpm run in list order. ensure_runtime_plugin_packages drives these through a fixed sequence of
 * installs and checks.
 */
#include "core/install_plugin_deps_utils.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/env.h"
#include "core/fd_write.h"
#include "core/json_access.h"
#include "core/norm_join_path.h"
#include "core/os_error.h"
#include "core/process/child_process.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

std::string shown_path(const fs::path& path) {
    return norm_join_path({path_text(path)});
}

// One lock per target folder, for the life of the process.
std::mutex& folder_install_lock(const fs::path& folder) {
    // registry_lock guards only the map lookup; the caller holds the returned per-folder mutex for
    // the whole install. Entries are never erased, so the reference stays valid for the life of
    // the process.
    static std::mutex registry_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    // Different spellings of one folder ("plugins/./" or a path through a symbolic link) resolve
    // to one key and so share one lock. When resolving fails, the lexically normalised absolute
    // path is used as the key.
    fs::path key = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) key = fs::absolute(folder, ec).lexically_normal();
    std::lock_guard guard(registry_lock);
    auto& slot = locks[key.native()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// The package's folder under node_modules; a scoped name is two segments.
fs::path installed_manifest_path(const fs::path& folder, const std::string& name) {
    fs::path path = folder / "node_modules";
    size_t start = 0;
    // Empty segments are skipped, so "@next/env" gives node_modules/@next/env/package.json and
    // "a//b" gives node_modules/a/b.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        if (slash > start) path /= name.substr(start, slash - start);
        start = slash + 1;
    }
    return path / "package.json";
}

}  // namespace

std::pair<std::string, std::string> split_dependency_spec(const std::string& text) {
    const size_t at = text.rfind('@');
    if (at == std::string::npos || at == 0) return {text, ""};
    return {text.substr(0, at), text.substr(at + 1)};
}

bool is_exact_version(const std::string& version) {
    // Built once, on first use, and never destroyed (threads may outlive exit).
    static const RE2* pattern = new RE2(EXACT_VERSION_PATTERN);
    // "17.2.3" and "1.2.3-beta.1" match. Ranges such as "^17.2.3" and the empty string do not, so
    // they skip the installed-version comparison.
    return RE2::FullMatch(version, *pattern);
}

fs::path bundled_pnpm_path(const fs::path& app_root) {
    if (env_equals("NODE_ENV", "development")) return app_root / "build" / "runtime" / "pnpm";
    return app_root / "runtime" / "pnpm";
}

Result<Json> read_json_file(const fs::path& path) {
    auto text = read_whole_file(path.string());
    if (!text) return make_error(text.error());
    // UTF-8 is checked before parsing, so a file with bad bytes fails with this text and not the
    // parser's.
    if (!is_valid_utf8(*text)) return make_error("stream did not contain valid UTF-8");
    try {
        return Json::parse(*text);
    } catch (const Json::exception& e) {
        return make_error(e.what());
    }
}

Status ensure_plugins_package_json(const fs::path& folder) {
    const fs::path file = folder / "package.json";
    std::error_code ec;
    // symlink_status does not follow links, so any existing entry, even a dangling symbolic link,
    // is left as it is and counts as done.
    if (fs::exists(fs::symlink_status(file, ec))) return {};
    fs::create_directories(folder, ec);
    if (ec) return make_error(os_error_text(ec.value()));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return make_error(os_error_text(errno));
    out << "{\n  \"private\": true,\n  \"dependencies\": {}\n}\n";
    out.close();
    if (!out) return make_error(os_error_text(errno ? errno : EIO));
    return {};
}

Result<PackageInstallCheck> inspect_plugin_package(const fs::path& folder, const std::string& name,
                                                   const std::string& wanted) {
    const fs::path package_json = folder / "package.json";
    std::error_code ec;
    // A folder with no package.json reports "not installed" with a message, not an error; only an
    // unreadable or malformed file becomes an error.
    if (!fs::exists(fs::status(package_json, ec))) {
        return PackageInstallCheck{
            false, fmt::format("package.json not found: {}", shown_path(package_json))};
    }
    auto manifest = read_json_file(package_json);
    if (!manifest) return make_error(manifest.error());

    std::optional<std::string> declared;
    if (manifest->is_object()) {
        auto deps = manifest->find("dependencies");
        if (deps != manifest->end() && deps->is_object()) {
            auto entry = deps->find(name);
            if (entry != deps->end() && entry->is_string()) declared = entry->get<std::string>();
        }
    }
    // A declared range such as ^17.2.3 counts as wanting 17.2.3.
    if (!wanted.empty() && declared.value_or("").find(wanted) == std::string::npos) {
        // With no declaration, the searched text is empty, so any nonempty wanted version lands
        // here as installed=undefined. An empty wanted version skips this check.
        return PackageInstallCheck{
            false, fmt::format("Version mismatch - {}: installed={}, required={}", name,
                               declared.value_or("undefined"), wanted)};
    }
    // An undeclared package with no wanted version counts as not installed but logs no warning.
    if (!declared) return PackageInstallCheck{false, std::nullopt};

    const fs::path installed = installed_manifest_path(folder, name);
    if (!fs::exists(fs::status(installed, ec))) {
        return PackageInstallCheck{
            false, fmt::format("Installed package not found: {}", shown_path(installed))};
    }
    // Only an exact wanted version is compared with the installed manifest; otherwise the
    // declaration and the installed folder are enough.
    if (is_exact_version(wanted)) {
        auto installed_manifest = read_json_file(installed);
        if (!installed_manifest) return make_error(installed_manifest.error());
        const std::string version = json_get_string(*installed_manifest, "version");
        if (version != wanted) {
            return PackageInstallCheck{
                false,
                fmt::format("Installed package version mismatch - {}: installed={}, required={}",
                            name, version, wanted)};
        }
    }
    return PackageInstallCheck{true, std::nullopt};
}

bool check_plugin_package_installed(const std::string& name, const std::string& wanted,
                                    const fs::path& folder, const Logger& logger) {
    auto check = inspect_plugin_package(folder, name, wanted);
    // An inspection error is logged at ERROR and counts as not installed, so install_plugin_deps
    // goes on to run pnpm for it.
    if (!check) {
        log_error(logger, fmt::format("{}Failed to inspect package installation: {}",
                                      PLUGIN_DEPS_LOG_PREFIX, check.error()));
        return false;
    }
    if (check->message) log_warn(logger, PLUGIN_DEPS_LOG_PREFIX + *check->message);
    return check->installed;
}

Status install_plugin_deps(const fs::path& app_root, const fs::path& folder,
                           const std::vector<std::string>& packages, const Logger& logger) {
    // Held across every pnpm run of this call, so a second call for the same folder waits until
    // all of this call's packages are done.
    std::lock_guard one_install_per_folder(folder_install_lock(folder));

    if (Status made = ensure_plugins_package_json(folder); !made) return made;
    std::error_code ec;
    fs::create_directories(folder / "node_modules", ec);
    if (ec) return make_error(os_error_text(ec.value()));

    const fs::path pnpm = bundled_pnpm_path(app_root);
    if (!fs::exists(fs::status(pnpm, ec))) {
        log_error(logger, kBundledPnpmMissing);
        return make_error(kBundledPnpmMissing);
    }

    const size_t total = packages.size();
    size_t installed = 0;
    size_t present = 0;
    for (size_t i = 0; i < total; ++i) {
        if (i % 100 == 0) std::this_thread::yield();
        const std::string& text = packages[i];
        const auto [name, version] = split_dependency_spec(text);
        if (check_plugin_package_installed(name, version, folder, logger)) {
            ++present;
            continue;
        }

        SpawnOptions options;
        options.program = pnpm.native();
        // The whole spec text goes to pnpm, so a version given in the list is installed as
        // written; --dir and cwd both name the target folder.
        options.args = {"add", text, "--dir", folder.native()};
        options.cwd = folder.native();
        options.extra_env = {{"COREPACK_ENABLE_STRICT", "0"}};
        options.stdin_mode = Stdio::Null;
        auto run = run_captured(options);
        if (!run) {
            log_error(logger, fmt::format("{}Failed to spawn pnpm process: {}",
                                          PLUGIN_DEPS_LOG_PREFIX, run.error()));
            return make_error(run.error());
        }
        const std::string err = trimmed_unicode(to_utf8_lossy(run->err));
        // pnpm's stderr is logged as a warning whenever it is nonempty after trimming, even when
        // the run succeeds.
        if (!err.empty()) log_warn(logger, fmt::format("{}pnpm: {}", PLUGIN_DEPS_LOG_PREFIX, err));
        // A failed run ends the whole call. Packages installed earlier in this call stay
        // installed, and the rest are not attempted.
        if (!run->status.success()) {
            const std::string message = fmt::format("Failed to install {}@{} (exit code: {})", name,
                                                    version, run->status.number());
            log_error(logger, PLUGIN_DEPS_LOG_PREFIX + message);
            log_error(logger,
                      fmt::format("{}Command: \"{}\" add {} --dir {}", PLUGIN_DEPS_LOG_PREFIX,
                                  path_text(pnpm), text, path_text(folder)));
            return make_error(message);
        }
        log_info(logger, fmt::format("{}[{}/{}] Successfully installed {}@{}",
                                     PLUGIN_DEPS_LOG_PREFIX, i + 1, total, name, version));
        ++installed;
    }
    // The summary is written only when pnpm ran at least once; a list that is already wholly
    // present logs nothing here.
    if (installed > 0) {
        log_info(logger,
                 fmt::format("{}Installed {} {} ({} already present)", PLUGIN_DEPS_LOG_PREFIX,
                             installed, installed == 1 ? "package" : "packages", present));
    }
    return {};
}

bool ensure_runtime_plugin_packages(const RuntimePaths& paths, const Logger& logger) {
    const fs::path folder = build_app_context(paths).pluginsDir;
    struct Step {
        std::vector<std::string> install;
        std::vector<std::pair<std::string, std::string>> checks;
    };
    // Each step installs, then checks. If the declaration left by step 1 does not contain
    // "17.2.3", step 2 runs pnpm again for dotenv. Step 3's unversioned "dotenv" accepts any
    // declaration, so after a successful step 2 it finds dotenv present.
    const Step steps[] = {
        {{"dotenv@17.2.2", "@next/env"}, {{"dotenv", "17.2.2"}, {"@next/env", ""}}},
        {{"dotenv@17.2.3", "@next/env@15.5.3"}, {{"dotenv", "17.2.3"}, {"@next/env", "15.5.3"}}},
        {{"dotenv"}, {{"dotenv", ""}}},
    };
    bool failed = false;
    for (const Step& step : steps) {
        if (Status done = install_plugin_deps(paths.appRootDir, folder, step.install, logger);
            !done) {
            log_error(logger, done.error());
            // An install failure ends the self-test at once and reports failure. A failed check
            // only marks the failure, and the remaining steps still run.
            return true;
        }
        for (const auto& [name, version] : step.checks) {
            if (!check_plugin_package_installed(name, version, folder, logger)) failed = true;
        }
    }
    return failed;
}

}  // namespace vornu
