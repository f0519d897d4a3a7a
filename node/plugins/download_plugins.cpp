/*
 * Downloads the server's plugins archive to a temporary zip, unpacks it into a staging folder
 * inside the plugins folder, and swaps the staged tree into place. run_download_plugins_thread
 * serialises syncs through a process-wide atomic flag, runs download_plugins on a named thread and
 * then calls the encoder-check hook. download_plugins skips folders holding ".git" and logs any
 * failure from fetch_and_unpack. The body is streamed in 64 KiB reads, under both a per-read body
 * timeout and a rolling speed floor. The archive and the staging folder are removed after every
 * attempt that reaches them, whether it succeeded or not.
 */
#include "node/plugins/download_plugins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>

#include "core/check_enabled_ffmpeg_encoders.h"
#include "core/fd_write.h"
#include "core/fs_utils.h"
#include "core/norm_join_path.h"
#include "core/os_error.h"
#include "core/swap_in_folder_tree.h"
#include "core/thread_handler.h"
#include "core/unpack_zip_archive.h"
#include "core/utf8.h"
#include "node/utils/do_request.h"
#include "node/utils/server_connection.h"

namespace vornu {
namespace {

// True while a sync runs anywhere in the process; exchange(true) in run_download_plugins_thread
// tests the flag and claims it in one step.
std::atomic<bool> PLUGIN_SYNC_BUSY{false};

constexpr std::string_view kDownloadPath = "/api/v2/download-plugins";

// Fails a body that arrives slower than the floor over a whole window.
class LowSpeedWatch {
  public:
    // Adds the bytes to the current window. Once a full window has passed, it fails if fewer than
    // 1024 * 60 = 61440 bytes arrived; otherwise it starts a new window. It is only called when
    // data arrives, so a body that stops completely is caught by the body timeout instead.
    bool too_slow(size_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        window_bytes_ += bytes;
        if (now - window_start_ < PLUGIN_DOWNLOAD_LOW_SPEED_TIME) return false;
        const uint64_t floor = PLUGIN_DOWNLOAD_LOW_SPEED_BYTES_PER_S *
                               static_cast<uint64_t>(PLUGIN_DOWNLOAD_LOW_SPEED_TIME.count());
        if (window_bytes_ < floor) return true;
        window_start_ = now;
        window_bytes_ = 0;
        return false;
    }

  private:
    std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
    uint64_t window_bytes_ = 0;
};

// Creates or empties the archive file without following a link at its name:
// a link found there is removed as a link, so its target is never written.
int open_archive_file(const std::filesystem::path& archive) {
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(archive.c_str(), flags, 0644);
    // O_NOFOLLOW makes open fail with ELOOP when the final name is a symlink. Unlinking removes
    // only the link, and the retry creates a regular file. If the unlink fails, -1 is returned
    // with errno set.
    if (fd < 0 && errno == ELOOP) {
        if (::unlink(archive.c_str()) != 0) return -1;
        fd = ::open(archive.c_str(), flags, 0644);
    }
    return fd;
}

// Streams the reply body into the archive file.
Status save_body(const ServerConnection& connection, OpenServerReply& reply,
                 const std::filesystem::path& archive) {
    const int fd = open_archive_file(archive);
    if (fd < 0) return make_error(os_error_text(errno));
    Status status;
    LowSpeedWatch watch;
    std::vector<char> buffer(64 * 1024);
    // The loop ends on a read error, on end of body (a read of 0 bytes), on a write failure, or on
    // the speed floor; status keeps the first error.
    while (status) {
        auto got = reply.body.read(buffer.data(), buffer.size());
        if (!got) {
            status = make_error(map_request_error(connection, "GET", kDownloadPath,
                                                  PLUGIN_DOWNLOAD_TIMEOUT.count() * 1000, "",
                                                  got.error()));
            break;
        }
        const size_t size = got.value();
        if (size == 0) break;
        status = write_all_to_fd(fd, std::string_view(buffer.data(), size));
        if (status && watch.too_slow(size)) {
            status = make_error(fmt::format("Plugin download too slow: under {} bytes/s for {} s",
                                            PLUGIN_DOWNLOAD_LOW_SPEED_BYTES_PER_S,
                                            PLUGIN_DOWNLOAD_LOW_SPEED_TIME.count()));
        }
    }
    // A close failure is reported only when nothing failed earlier, so the earliest error is the
    // one returned.
    if (::close(fd) != 0 && status) status = make_error(os_error_text(errno));
    return status;
}

// The archive is unpacked here, inside the plugins folder so that its files
// can be renamed into place, and swapped in only once every entry is whole.
constexpr std::string_view kStagingFolder = ".vornu-unpack";

// A fresh, empty staging folder; one left by a node that died mid-sync goes first.
Status make_staging_folder(const std::filesystem::path& staging) {
    // Any leftover staging path is removed first, because otherwise mkdir would fail with EEXIST.
    if (Status removed = fs_remove_any(staging.string()); !removed) return removed;
    if (::mkdir(staging.c_str(), 0755) != 0) return make_error(os_error_text(errno));
    return {};
}

Status fetch_and_unpack(const std::filesystem::path& plugins_folder,
                        const ServerConnection& connection, const FolderSwapCalls& swap_calls) {
    RequestTimeouts timeouts;
    timeouts.timeoutMs = PLUGIN_DOWNLOAD_TIMEOUT.count() * 1000;
    timeouts.requestTimeout = PLUGIN_DOWNLOAD_TIMEOUT;
    // Each wait for more body data; a steady trickle is caught by the speed floor.
    timeouts.bodyTimeout = PLUGIN_DOWNLOAD_LOW_SPEED_TIME;
    auto reply = send_request_raw(connection, "GET", kDownloadPath, std::nullopt, "", timeouts);
    if (!reply) return Error{reply.error()};
    // Any non-2xx status fails before the plugins folder is created or touched.
    if (reply->status < 200 || reply->status > 299) {
        return make_error(fmt::format("Plugin download failed with HTTP {}", reply->status));
    }
    std::error_code ec;
    std::filesystem::create_directories(plugins_folder, ec);
    if (ec) return make_error(os_error_text(ec.value()));

    const std::filesystem::path archive = plugins_folder / "temp.zip";
    Status status = save_body(connection, *reply, archive);
    const std::filesystem::path staging = plugins_folder / kStagingFolder;
    std::string failed_entry;
    // Each step runs only if every earlier step succeeded. unpack_zip_archive or
    // swap_in_folder_tree may fill failed_entry with the name of the offending entry.
    if (status) status = make_staging_folder(staging);
    if (status) status = unpack_zip_archive(archive, staging, failed_entry);
    // The archive is removed whatever the outcome; a removal error is not reported.
    std::filesystem::remove(archive, ec);
    if (status) status = swap_in_folder_tree(staging, plugins_folder, failed_entry, swap_calls);
    // Holds the unpacked set after a failure, or what a swap did not move.
    (void)fs_remove_any(staging.string());
    // The failing entry is appended to the error only when one was named, converted lossily to
    // UTF-8.
    if (!status && !failed_entry.empty()) {
        return make_error(
            fmt::format("{} (entry \"{}\")", status.error(), to_utf8_lossy(failed_entry)));
    }
    return status;
}

}  // namespace

void download_plugins(const std::filesystem::path& plugins_folder,
                      const ServerConnection& connection, const Logger& logger,
                      const Sleeper& sleep, const FolderSwapCalls& swap_calls) {
    log_info(logger, "Downloading plugins from server");
    const std::filesystem::path git = plugins_folder / ".git";
    std::error_code ec;
    // symlink_status means a ".git" that is itself a link, even a dangling one, still counts. A
    // status error leaves the status unknown, so exists is false and the download goes ahead.
    if (std::filesystem::exists(std::filesystem::symlink_status(git, ec))) {
        log_warn(logger, fmt::format("Git folder exists in plugins path at \"{}\"",
                                     norm_join_path({to_utf8_lossy(git.string())})));
        log_warn(logger,
                 "Skipping plugin download to prevent development changes being overwritten");
        sleep(std::chrono::seconds(1));
        return;
    }
    if (Status status = fetch_and_unpack(plugins_folder, connection, swap_calls); !status) {
        log_error(logger, status.error());
        return;
    }
    log_info(logger, "Finished downloading plugins from server");
}

void run_download_plugins_thread(const ServerConnection& connection, const NodeConfig& config,
                                 const RuntimePaths& paths, const Logger& logger) {
    PluginSyncHooks hooks;
    hooks.encoder_check = [](const NodeConfig& c, const RuntimePaths& p, const Logger& l) {
        check_enabled_ffmpeg_encoders(p, c.ffmpegPath, l);
    };
    run_download_plugins_thread(connection, config, paths, logger, hooks);
}

void run_download_plugins_thread(const ServerConnection& connection, const NodeConfig& config,
                                 const RuntimePaths& paths, const Logger& logger,
                                 const PluginSyncHooks& hooks) {
    // While another sync holds the flag, this call retries once per second. After that it performs
    // its own full sync and does not reuse the other one's result.
    while (PLUGIN_SYNC_BUSY.exchange(true))
        hooks.sleep(std::chrono::seconds(1));
    {
        // Released however the sync ends.
        struct Release {
            ~Release() { PLUGIN_SYNC_BUSY = false; }
        } release;
        const std::filesystem::path folder = plugins_dir(paths);
        // The lambda captures by value the folder and the results of clone_server_connection and
        // clone_logger, so the thread works on its own objects. The task always returns true, so
        // done fails only when the thread cannot run or ends abnormally.
        auto done = run_named_thread_and_join(
            "./downloadPluginsThread", "downloadPluginsTh",
            [folder, connection = clone_server_connection(connection),
             thread_logger = clone_logger(logger), sleep = hooks.sleep,
             swap_calls = hooks.swapCalls] {
                download_plugins(folder, connection, thread_logger, sleep, swap_calls);
                return true;
            },
            logger);
        if (!done) log_error(logger, "Error downloading plugins: " + done.error());
    }
    // The flag is released as the block closes, so the encoder check runs outside the exclusive
    // section. The check runs only if a hook is set, and the four-argument overload always sets
    // one.
    if (hooks.encoder_check) hooks.encoder_check(config, paths, logger);
}

}  // namespace vornu
