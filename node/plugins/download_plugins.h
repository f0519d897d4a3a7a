// Plugin download and sync: the server's plugins archive unpacked aside and
// swapped into the node's plugins folder file by file once every entry is
// whole; a failed unpack leaves the plugins as they were, and files the
// archive does not hold (installed packages among them) stay.
//
// The `syncPlugins` command runs run_download_plugins_thread on the command
// actions thread: one sync at a time in the whole process (a second one waits
// in 1 s steps, then syncs again), the download itself on the named thread
// "downloadPluginsTh", and afterwards the once-per-process ffmpeg encoder
// check. A plugins folder holding ".git" is a developer's working copy and is
// never overwritten. Every outcome is reported through the log only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/sleeper.h"
#include "core/swap_in_folder_tree.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr std::chrono::seconds PLUGIN_DOWNLOAD_TIMEOUT{120};
// A body that crawls in below 1 KiB/s for a whole minute is given up.
inline constexpr uint64_t PLUGIN_DOWNLOAD_LOW_SPEED_BYTES_PER_S = 1024;
inline constexpr std::chrono::seconds PLUGIN_DOWNLOAD_LOW_SPEED_TIME{60};

// One download into `plugins_folder` from the node's server; logs its own
// outcome, never fails.
void download_plugins(const std::filesystem::path& plugins_folder,
                      const ServerConnection& connection, const Logger& logger,
                      const Sleeper& sleep = real_sleep,
                      const FolderSwapCalls& swap_calls = system_folder_swap_calls());

// What a sync waits with, swaps the plugins in with and runs afterwards;
// tests replace them.
struct PluginSyncHooks {
    Sleeper sleep = real_sleep;
    FolderSwapCalls swapCalls = system_folder_swap_calls();
    std::function<void(const NodeConfig&, const RuntimePaths&, const Logger&)> encoder_check;
};

// The `syncPlugins` action; blocks until the sync (and a first encoder check) is done.
void run_download_plugins_thread(const ServerConnection& connection, const NodeConfig& config,
                                 const RuntimePaths& paths, const Logger& logger);
void run_download_plugins_thread(const ServerConnection& connection, const NodeConfig& config,
                                 const RuntimePaths& paths, const Logger& logger,
                                 const PluginSyncHooks& hooks);

}  // namespace vornu
