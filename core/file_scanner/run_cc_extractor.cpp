#include "core/file_scanner/run_cc_extractor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/file_scanner/ccextractor.h"
#include "core/file_scanner/scanner_tool_paths.h"
#include "core/get_all_files_in_dir.h"
#include "core/os_error.h"
#include "core/set_imm.h"
#include "core/try_delete_a_sync.h"

namespace vornu {
namespace {

constexpr std::string_view kWorkFolderMarker = "vornu-workDir2";

bool is_stray_output_name(std::string_view name, std::string_view stem) {
    // The stem, then the tool's own "." or "_" suffix: "movie2.srt" is another video's.
    if (!name.starts_with(stem) || name.size() == stem.size()) return false;
    if (name[stem.size()] != '.' && name[stem.size()] != '_') return false;
    return name.find(".srt") != std::string_view::npos ||
           name.find(".(null)") != std::string_view::npos;
}

// The leftover-like names of the folder as listed, byte for byte.
std::optional<std::vector<std::string>> matching_names(const CaptionNamesBefore& folder,
                                                       const Logger& logger) {
    auto entries = list_dir_entries(folder.folder, logger);
    if (!entries) return std::nullopt;
    std::vector<std::string> names;
    for (size_t i = 0; i < entries->size(); ++i) {
        if (i % kCaptionCleanupYieldEvery == 0) set_imm();
        if (is_stray_output_name((*entries)[i].name, folder.stem))
            names.push_back(std::move((*entries)[i].name));
    }
    return names;
}

// The entry itself (a link is not followed).
std::optional<struct stat> entry_status(const std::string& path) {
    struct stat itself {};
    if (::lstat(path.c_str(), &itself) != 0) return std::nullopt;
    return itself;
}

std::pair<uint64_t, uint64_t> file_identity(const struct stat& status) {
    return {status.st_dev, status.st_ino};
}

bool created_within(const std::string& path, u128 window_start, u128 window_end) {
    auto metadata = fs_symlink_metadata(path);
    if (!metadata) return false;
    const u128 created = metadata_created_ms(*metadata);
    return created >= window_start && created <= window_end;
}

// One file, never a folder tree; one more try after the pause.
Status unlink_file(const std::string& path, const Sleeper& sleep) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    sleep(kDeleteRetryPause);
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return make_error(os_error_text(errno));
}

}  // namespace

u128 metadata_created_ms(const FileMetadata& metadata) {
    return epoch_ms_u128_at(metadata.created.value_or(metadata.changed));
}

CaptionNamesBefore list_caption_names_before(const std::string& file_path, const Logger& logger) {
    // The folder as its bytes are: a "\" in it is part of a name.
    const std::filesystem::path path(file_path);
    CaptionNamesBefore before{path.parent_path().string(), path.stem().string(), {}, {}};
    // Only the tool's own outputs go: they carry the scanned file's stem, so a
    // caption file of another video in the same folder is never touched.
    if (before.folder.empty() || before.stem.empty() ||
        before.folder.find(kWorkFolderMarker) != std::string::npos) {
        return {};
    }
    auto names = matching_names(before, logger);
    if (!names) return {};
    for (std::string& name : *names) {
        if (auto status = entry_status(before.folder + "/" + name))
            before.files.insert(file_identity(*status));
        before.names.insert(std::move(name));
    }
    return before;
}

void remove_stray_caption_files(const CaptionNamesBefore& before, u128 window_start,
                                u128 window_end, const Logger& logger, const Sleeper& sleep) {
    if (before.folder.empty()) return;
    const auto names = matching_names(before, logger);
    if (!names) return;
    for (const std::string& name : *names) {
        if (before.names.contains(name)) continue;
        const std::string entry = before.folder + "/" + name;  // the name as listed
        // Links and folders are never the tool's leftovers, and a file that
        // was there under another name is not either.
        const auto status = entry_status(entry);
        if (!status || !S_ISREG(status->st_mode)) continue;
        if (before.files.contains(file_identity(*status))) continue;
        if (!created_within(entry, window_start, window_end)) continue;
        if (Status removed = unlink_file(entry, sleep); !removed)
            write_log(logger, "ERROR", "Unable to delete file: " + removed.error());
    }
}

Result<bool> run_cc_extractor(const std::string& file_path, const ScanContext& context) {
    const CaptionNamesBefore before = list_caption_names_before(file_path, context.logger);
    const u128 now = now_epoch_ms_u128();
    const u128 window_start = now > kCaptionCleanupLeadMs ? now - kCaptionCleanupLeadMs : 0;
    const std::string program = resolve_ccextractor_path(context);
    const std::string style = detect_ccextractor_flag_style(program, context.logger);
    Result<bool> result = make_error("");
    try {
        result = run_ccextractor_process(program, ccextractor_arguments(style, file_path));
    } catch (const std::exception& failure) {
        result = make_error(failure.what());
    }
    const u128 window_end = now_epoch_ms_u128();
    remove_stray_caption_files(before, window_start, window_end, context.logger);
    return result;
}

void record_closed_caption_result(Json& record, ScanToolResults& results,
                                  const Result<bool>& result) {
    if (result) {
        results.hasClosedCaptions = *result;
        set_scanner_read_str(record, "closedCaptionRead", kReadSuccess);
        return;
    }
    set_scanner_read(record, "closedCaptionRead", scanner_read_failure_text(result.error()));
}

}  // namespace vornu
