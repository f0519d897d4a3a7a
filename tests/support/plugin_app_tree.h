// An application tree for tests that run classic plugins through the real
// plugin runner: the staged runner scripts and runtime, the installer's
// stand-in pnpm (tests/fixtures/fake-pnpm.js, no registry) and a plugins
// folder holding a copy of tests/fixtures/plugins (env `pluginsDir`).
#pragma once

#include <filesystem>

#include "core/config/runtime_paths.h"
#include "tests/support/env_guard.h"

namespace vornu::test {

// Builds the tree under `root` and points `pluginsDir` at its plugins folder
// through `env`; the paths hold the app, runtime, data, log and config files.
RuntimePaths make_plugin_app_tree(const std::filesystem::path& root, EnvGuard& env);

}  // namespace vornu::test
