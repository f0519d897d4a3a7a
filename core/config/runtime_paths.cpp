/*
 * Works out where the running node lives and where its data goes, creating the folders.
 * build_runtime_paths reads the executable path, working folder and first argument from /proc, and
 * find_execution_dirs picks a layout from the folder names around the executable, setting NODE_ENV
 * as a side effect. resolve_root_data_path then picks the data root from the environment, a
 * Flatpak rule or the execution folder, and build_config_log_paths creates the configs and logs
 * folders beneath it before RuntimePaths is filled. build_app_context is computed separately from
 * the paths and the environment.
 */
#include "core/config/runtime_paths.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "core/config/build_stamp.h"
#include "core/env.h"
#include "core/env_flags.h"
#include "core/norm_join_path.h"
#include "core/utf8.h"

namespace vornu {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModuleName = "Vornu_Node";
constexpr std::string_view kRuntimeExeName = "Vornu_Node_Runtime";

// "/a/b/" names the same folder as "/a/b"; the lexical steps below must agree.
fs::path without_trailing_slashes(const fs::path& path) {
    // The loop stops at one character, so "/" stays "/"; "/a/b//" becomes "/a/b".
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The lexical parent, links not resolved; nothing for "/" and for an empty path.
std::optional<fs::path> lexical_parent(const fs::path& path) {
    const fs::path trimmed = without_trailing_slashes(path);
    // "/a/b/" gives "/a"; a relative single name such as "b" gives the empty path, and only an
    // empty path or "/" gives nothing.
    if (!trimmed.has_relative_path()) return std::nullopt;
    return trimmed.parent_path();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, so the comparison is ASCII case-insensitive: "SRCUG" matches
        // "srcug".
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Compares the last component; bytes that are not ASCII never equal an ASCII name.
bool is_named(const fs::path& path, std::string_view name) {
    const fs::path trimmed = without_trailing_slashes(path);
    if (!trimmed.has_relative_path()) return false;
    return ascii_iequals(trimmed.filename().native(), name);
}

bool exists_any_kind(const fs::path& path) {
    std::error_code ec;
    // An error while checking counts as absent.
    return fs::exists(path, ec);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Creates the folder with its parents unless something already stands there.
Status ensure_exists(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Anything already standing there, a plain file included, counts as success; a status error
    // falls through to the create attempt.
    if (!ec && status.type() != fs::file_type::not_found) return {};
    ec.clear();
    fs::create_directories(path, ec);
    if (ec) return make_error(ec.message());
    return {};
}

Status create_with_parents(const fs::path& path) {
    std::error_code ec;
    // create_directories reports no error when the folder already exists.
    fs::create_directories(path, ec);
    if (ec) return make_error(ec.message());
    return {};
}

// executionDir is the parent of the app root in production layouts and the root itself in
// development; executionSourceDir is the app root's "public".
struct ExecutionDirs {
    fs::path executionDir;
    fs::path appRootDir;
    fs::path executionSourceDir;
    bool isProduction = true;
};

ExecutionDirs production_layout(const fs::path& dir) {
    // Every production result sets NODE_ENV, so the chosen layout is visible in the environment.
    env_set("NODE_ENV", "production");
    // For "/opt/Vornu_Node" the execution folder is "/opt"; a dir without a parent is its own
    // execution folder.
    return {lexical_parent(dir).value_or(dir), dir, dir / "public", true};
}

std::optional<fs::path> find_dev_root(const fs::path& start) {
    // Walks up to the filesystem root and returns the nearest folder holding both package.json and
    // srcts.
    for (std::optional<fs::path> dir = start; dir; dir = lexical_parent(*dir)) {
        if (exists_any_kind(*dir / "package.json") && exists_any_kind(*dir / "srcts")) return dir;
    }
    return std::nullopt;
}

ExecutionDirs find_execution_dirs(const fs::path& exePath, const fs::path& exeDir,
                                  const fs::path& cwd) {
    // The walk starts at the executable itself, and the first "srcug" found decides:
    // "/opt/Vornu_Node/srcug/bin/node" makes "/opt/Vornu_Node" the app root. A "srcug" with no
    // parent ends the walk and the later rules apply.
    for (std::optional<fs::path> p = exePath; p; p = lexical_parent(*p)) {
        if (!is_named(*p, "srcug")) continue;
        if (auto parent = lexical_parent(*p)) return production_layout(*parent);
        break;
    }
    if (is_named(exeDir, "vask")) {
        if (auto parent = lexical_parent(exeDir)) return production_layout(*parent);
    }
    if (is_named(exeDir, kModuleName)) return production_layout(exeDir);

    // The working folder is searched before the executable's folder, so running from inside a
    // source tree selects development.
    std::optional<fs::path> devRoot = find_dev_root(cwd);
    if (!devRoot) devRoot = find_dev_root(exeDir);
    if (devRoot) {
        env_set("NODE_ENV", "development");
        return {*devRoot, *devRoot, *devRoot / "public", false};
    }

    // Last resorts: the nearest ancestor named Vornu_Node, else the executable's own folder.
    for (std::optional<fs::path> p = exeDir; p; p = lexical_parent(*p)) {
        if (is_named(*p, kModuleName)) return production_layout(*p);
    }
    return production_layout(exeDir);
}

bool has_node_install_marker(std::string_view text) {
    if (text.empty()) return false;
    // The text is normalised before the case-sensitive substring search.
    const std::string normalized = norm_join_path({text});
    for (std::string_view marker : {"Vornu_Node", "/vornu/node/", "/node/srcjs/", "/node/srcug/",
                                    "/srcjs/node/", "/srcug/node/"}) {
        if (normalized.find(marker) != std::string::npos) return true;
    }
    return false;
}

// A Flatpak cannot write beside its application; data goes under the user's data home.
std::string flatpak_root_data_path(const fs::path& defaultPath, const ProcessLocation& location) {
    const std::string defaultText = path_text(defaultPath);
    std::string base = defaultText;
    // XDG_DATA_HOME wins, then HOME/.local/share; with neither, the default path is the base.
    if (auto xdg = env_nonempty("XDG_DATA_HOME")) {
        base = *xdg;
    } else if (auto home = env_nonempty("HOME")) {
        base = norm_join_path({*home, ".local", "share"});
    }

    const std::string& exeText = location.exePath.native();
    const std::string& cwdText = location.workingDir.native();
    const bool marker = (is_valid_utf8(exeText) && has_node_install_marker(exeText)) ||
                        (location.firstArg && is_valid_utf8(*location.firstArg) &&
                         has_node_install_marker(*location.firstArg)) ||
                        (!cwdText.empty() && is_valid_utf8(cwdText) &&
                         ends_with(norm_join_path({cwdText}), "/vornu/node")) ||
                        ends_with(norm_join_path({defaultText}), "/node");
    // With a marker, "/home/u/.local/share" gives "/home/u/.local/share/vornu/node", otherwise
    // ".../vornu".
    return marker ? norm_join_path({base, "vornu", "node"}) : norm_join_path({base, "vornu"});
}

Result<fs::path> resolve_root_data_path(const fs::path& executionDir,
                                        const ProcessLocation& location) {
    fs::path chosen = executionDir;
    // Precedence: the rootDataPath variable, then the Flatpak rule, then the execution folder; the
    // chosen folder is created either way.
    if (auto fromEnv = env_nonempty("rootDataPath")) {
        chosen = *fromEnv;
    } else if (is_flatpak()) {
        chosen = flatpak_root_data_path(executionDir, location);
    }
    if (auto created = ensure_exists(chosen); !created) return make_error(created.error());
    return chosen;
}

// The first argument after the program name, from the NUL-separated /proc/self/cmdline.
std::optional<std::string> first_command_line_argument() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t programEnd = all.find('\0');
    // An unreadable file or a command line with only the program gives nothing; "prog\0\0" gives
    // an empty argument.
    if (programEnd == std::string::npos || programEnd + 1 >= all.size()) return std::nullopt;
    const size_t argEnd = all.find('\0', programEnd + 1);
    return all.substr(programEnd + 1,
                      argEnd == std::string::npos ? std::string::npos : argEnd - programEnd - 1);
}

}  // namespace

Result<RuntimePaths> build_runtime_paths(bool isNode) {
    std::error_code ec;
    ProcessLocation location;
    // Reading the link gives the executable's real path; failing to read it or the working folder
    // fails the whole build.
    location.exePath = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error(ec.message());
    location.workingDir = fs::current_path(ec);
    if (ec) return make_error(ec.message());
    location.firstArg = first_command_line_argument();
    return build_runtime_paths(isNode, location);
}

Result<RuntimePaths> build_runtime_paths(bool isNode, const ProcessLocation& location) {
    const fs::path& exePath = location.exePath;
    const std::optional<fs::path> exeDir = lexical_parent(exePath);
    // Only an empty path or "/" has no parent.
    if (!exeDir) return make_error("Unable to determine Vask executable directory");

    const ExecutionDirs dirs = find_execution_dirs(exePath, *exeDir, location.workingDir);
    auto rootDataPath = resolve_root_data_path(dirs.executionDir, location);
    if (!rootDataPath) return make_error(rootDataPath.error());
    auto configLog = build_config_log_paths(std::string(kModuleName), *rootDataPath);
    if (!configLog) return make_error(configLog.error());

    std::string dataDir;
    // A non-empty DATA variable replaces "<root data>/server"; either folder is created.
    if (auto fromEnv = env_nonempty("DATA")) {
        dataDir = *fromEnv;
    } else {
        dataDir = norm_join_path({path_text(*rootDataPath), "server"});
    }
    if (auto created = ensure_exists(dataDir); !created) return make_error(created.error());

    RuntimePaths paths;
    paths.exePath = exePath;
    paths.exeDir = *exeDir;
    paths.appRootDir = dirs.appRootDir;
    paths.executionDir = dirs.executionDir;
    paths.rootDataPath = *rootDataPath;
    paths.configsDir = configLog->configsDir;
    paths.logsDir = configLog->logsDir;
    paths.configFile = configLog->configFile;
    paths.logFile = configLog->logFile;
    paths.executionSourceDir = dirs.executionSourceDir;
    // Assets and the runtime executable live under the app root, not the data root.
    paths.assetsDir = dirs.appRootDir / "assets";
    paths.runtimeExePath = dirs.appRootDir / "runtime" / kRuntimeExeName;
    paths.dataDir = dataDir;
    paths.isNode = isNode;
    paths.isProduction = dirs.isProduction;
    return paths;
}

RuntimePaths clone_runtime_paths(const RuntimePaths& paths) {
    return paths;
}

// Root "/data" gives "/data/configs/Vornu_Node_Config.json" and "/data/logs/Vornu_Node_Log.txt";
// both folders are created first.
Result<ConfigLogPaths> build_config_log_paths(const std::string& moduleName, const fs::path& root) {
    const std::string rootText = path_text(root);
    ConfigLogPaths out;
    out.configsDir = norm_join_path({rootText, "configs"});
    out.logsDir = norm_join_path({rootText, "logs"});
    if (auto created = create_with_parents(out.configsDir); !created)
        return make_error(created.error());
    if (auto created = create_with_parents(out.logsDir); !created)
        return make_error(created.error());
    out.configFile = norm_join_path({out.configsDir, moduleName + "_Config.json"});
    out.logFile = norm_join_path({out.logsDir, moduleName + "_Log.txt"});
    return out;
}

std::filesystem::path plugins_dir(const RuntimePaths& paths) {
    // Builds the full context only to take its plugins folder.
    return build_app_context(paths).pluginsDir;
}

AppContext build_app_context(const RuntimePaths& paths) {
    AppContext context;
    context.moduleName = kModuleName;
    context.version = app_version();
    context.platform = get_platform_arch_isdocker();
    // Reads env rootDataPath itself, not the resolved root: a Flatpak data root does
    // not move the plugins folder.
    if (auto fromEnv = env_nonempty("pluginsDir")) {
        context.pluginsDir = *fromEnv;
    } else {
        // With neither variable set, the plugins folder is "<app root>/assets/app/plugins".
        const fs::path base = env_nonempty("rootDataPath").value_or(paths.appRootDir.native());
        context.pluginsDir = base / "assets" / "app" / "plugins";
    }
    context.buildDate = kBuildDate;
    return context;
}

std::string app_version() {
    return std::string(kAppVersion);
}

std::string get_platform_arch_isdocker() {
    // The platform and architecture are fixed text; only the container flag varies, as in
    // "linux_x64_docker_false".
    return fmt::format("linux_x64_docker_{}", in_container() ? "true" : "false");
}

}  // namespace vornu
