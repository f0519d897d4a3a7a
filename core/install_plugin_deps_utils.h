// Installing plugins' npm packages into a target folder (the plugins folder)
// with the pnpm shipped in the application's runtime folder.
//
// install_plugin_deps skips every package already installed as wanted (its
// package.json entry and installed manifest agree), runs "pnpm add" once per
// missing package, stops at the first failure and reports progress in the
// node log, every line beginning "[Plugin deps] ". It blocks the calling
// thread while pnpm runs (no time-out). Calls for the same target folder take
// turns, process-wide: two pnpm runs on one package.json at once could lose
// each other's changes. Everything else is plain file reads; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/result.h"

namespace vornu {

inline constexpr const char* PLUGIN_DEPS_LOG_PREFIX = "[Plugin deps] ";
inline constexpr const char* kBundledPnpmMissing =
    "[Plugin deps] ERROR: Bundled pnpm not found in runtime - cannot install dependencies";
inline constexpr const char* EXACT_VERSION_PATTERN = R"(^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?$)";

struct PackageInstallCheck {
    bool installed = false;
    std::optional<std::string> message;  // why it is not installed, when that is worth a WARN
};

// "name@version" split at the last "@"; a leading "@" alone (a scope) is part
// of the name: "@next/env" -> ("@next/env", "").
std::pair<std::string, std::string> split_dependency_spec(const std::string& text);

// Three dot-separated numbers with an optional pre-release or build suffix.
bool is_exact_version(const std::string& version);

// <root>/runtime/pnpm, or <root>/build/runtime/pnpm when NODE_ENV is exactly
// "development".
std::filesystem::path bundled_pnpm_path(const std::filesystem::path& app_root);

// The one JSON value in the file; the read error's text or the reader's.
Result<Json> read_json_file(const std::filesystem::path& path);

// Writes {"private": true, "dependencies": {}} when the folder has no package.json.
Status ensure_plugins_package_json(const std::filesystem::path& folder);

// Whether the package is installed as wanted; no logging.
Result<PackageInstallCheck> inspect_plugin_package(const std::filesystem::path& folder,
                                                   const std::string& name,
                                                   const std::string& wanted);

// inspect_plugin_package with its findings logged; any error counts as not installed.
bool check_plugin_package_installed(const std::string& name, const std::string& wanted,
                                    const std::filesystem::path& folder, const Logger& logger);

Status install_plugin_deps(const std::filesystem::path& app_root,
                           const std::filesystem::path& folder,
                           const std::vector<std::string>& packages, const Logger& logger);

// The start-up self-test of the installer against the node's plugins folder.
// True when it failed.
bool ensure_runtime_plugin_packages(const RuntimePaths& paths, const Logger& logger);

}  // namespace vornu
