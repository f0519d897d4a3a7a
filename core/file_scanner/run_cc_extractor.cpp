#include "core/file_scanner/run_cc_extractor.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <string_view>

#include "core/file_scanner/ccextractor.h"
#include "core/file_scanner/scanner_tool_paths.h"
#include "core/norm_join_path.h"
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

}  // namespace

u128 metadata_created_ms(const FileMetadata& metadata) {
    return epoch_ms_u128_at(metadata.created.value_or(metadata.changed));
}

void remove_stray_caption_files(const std::string& file_path, u128 window_start, u128 window_end,
                                const Logger& logger, const Sleeper& sleep) {
    const std::filesystem::path path(file_path);
    const std::string parent = path.parent_path().string();
    if (parent.empty()) return;
    const std::string folder = norm_join_path({parent});
    if (folder.find(kWorkFolderMarker) != std::string::npos) return;
    // Only the tool's own outputs go: they carry the scanned file's stem, so a
    // caption file of another video in the same folder is never touched.
    const std::string stem = path.stem().string();
    if (stem.empty()) return;

    auto names = fs_read_dir_names(folder);
    if (!names) return;
    for (size_t i = 0; i < names->size(); ++i) {
        if (i % kCaptionCleanupYieldEvery == 0) set_imm();
        const std::string& name = (*names)[i];
        if (!is_stray_output_name(name, stem)) continue;
        const std::string entry = folder + "/" + name;  // the name as listed
        // Links and folders are never the tool's leftovers.
        auto metadata = fs_symlink_metadata(entry);
        if (!metadata || !metadata->is_file()) continue;
        const u128 created = metadata_created_ms(*metadata);
        if (created < window_start || created > window_end) continue;
        if (auto removed = try_delete_a_sync(entry, logger, sleep); !removed) {
            write_log(logger, "ERROR", removed.error());
        }
    }
}

Result<bool> run_cc_extractor(const std::string& file_path, const ScanContext& context) {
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
    remove_stray_caption_files(file_path, window_start, window_end, context.logger);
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
