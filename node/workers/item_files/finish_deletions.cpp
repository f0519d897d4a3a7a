/*
 * Decides whether files left after a cycle may be deleted, and removes a job's work folder.
 * output_deletion_refusal and superseded_input_refusal return the reason a file must stay, or
 * nothing when it may go. Both refuse a file whose metadata cannot be read, one that is not a
 * regular file, and the library file. same_file and existed_before_its_tool compare paths first as
 * text, then by device and inode. remove_job_work_folder deletes only a folder whose last name
 * holds WORK_FOLDER_MARK, and it only warns when it refuses or fails.
 */
#include "node/workers/item_files/finish_deletions.h"

#include <sys/stat.h>
#include <filesystem>

#include <fmt/format.h>

#include "core/cache_clean_utils/library_folders.h"
#include "core/fs_utils.h"
#include "core/path_containment.h"
#include "core/trim_unicode.h"

namespace vornu {
namespace {

// lexically_normal keeps a trailing slash, so it is trimmed here; "/" itself stays. For example,
// "/a/./b/" becomes "/a/b/" and then "/a/b".
std::string normalised(const std::string& path) {
    std::string text = std::filesystem::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

// stat follows links, so a link and its target give the same identity; an empty or missing path
// gives nothing.
std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

bool same_file(const std::string& a, const std::string& b) {
    if (is_blank(a) || is_blank(b)) return false;
    if (normalised(a) == normalised(b)) return true;
    const auto first = file_identity(a);
    // The check on `first` matters: two missing files both give nothing, and those would compare
    // equal.
    return first && first == file_identity(b);
}

// When something existed at the output's path before its tool ran, that same path counts even if
// the file has since been replaced. Another path counts only when it is the same device and inode
// as what existed.
bool existed_before_its_tool(const std::string& path, const CycleOutput& output) {
    if (!output.preexisting || is_blank(path)) return false;
    return normalised(path) == normalised(output.path) || file_identity(path) == output.preexisting;
}

std::optional<std::string> output_deletion_refusal(const std::string& output_path,
                                                   const OutputDeletionGuard& guard) {
    auto meta = fs_symlink_metadata(output_path);
    if (!meta) return fmt::format("it cannot be read: {}", meta.error());
    if (!meta->is_file()) return std::string("it is not a regular file");
    if (same_file(output_path, guard.libraryPath)) return std::string("it is the library file");
    if (same_file(output_path, guard.inputPath)) return std::string("it is the cycle's input");
    if (existed_before_its_tool(output_path, {output_path, guard.preexistingOutput}))
        return std::string("it existed before the tool started");
    return std::nullopt;
}

std::optional<std::string> superseded_input_refusal(const std::string& input_path,
                                                    const SupersededInputGuard& guard) {
    auto meta = fs_symlink_metadata(input_path);
    if (!meta) return fmt::format("it cannot be read: {}", meta.error());
    if (!meta->is_file()) return std::string("it is not a regular file");
    if (same_file(input_path, guard.libraryPath)) return std::string("it is the library file");
    if (same_file(input_path, guard.outputPath)) return std::string("it is the new output");
    // Every earlier output's pre-existing test runs before any own-output acceptance, so a file
    // that existed before some tool is kept even if it is also an output.
    for (const CycleOutput& earlier : guard.earlierOutputs) {
        if (existed_before_its_tool(input_path, earlier))
            return std::string("it existed before the tool of its cycle started");
    }
    // What this job's own tool wrote is its to remove, wherever the library
    // folder lies (it may hold the cache).
    for (const CycleOutput& earlier : guard.earlierOutputs) {
        if (same_file(input_path, earlier.path)) return std::nullopt;
    }
    // A library folder may lie inside the cache, or be reached through a link from it.
    if (LibraryFolders(std::vector<Json>{Json{{"folder", guard.libraryFolder}}}).guards(input_path))
        return std::string("it lies in the library folder");
    // Reached only for files that are not outputs of this job and not in the library folder; the
    // work folder and the library cache make them removable.
    if (resolved_inside_cache(input_path, guard.workFolder)) return std::nullopt;
    if (resolved_inside_cache(input_path, guard.libraryCacheFolder)) return std::nullopt;
    return std::string("it is neither an output of this job nor inside its cache folders");
}

void remove_job_work_folder(const std::string& path, const Logger& logger) {
    // What goes is the path whose name was checked.
    const std::string checked = normalised(path);
    const std::string name = std::filesystem::path(checked).filename().string();
    // The name is taken after normalising, so "/cache/x/" yields "x" rather than the empty name a
    // trailing slash would give.
    if (is_blank(path) || name.find(WORK_FOLDER_MARK) == std::string::npos) {
        log_warn(logger, fmt::format("Not removing work folder \"{}\": its name does not hold "
                                     "\"{}\"",
                                     path, WORK_FOLDER_MARK));
        return;
    }
    // A failed removal is only logged; the caller is not told.
    if (Status removed = fs_remove_any(checked); !removed) {
        log_warn(logger,
                 fmt::format("Unable to remove work folder \"{}\": {}", path, removed.error()));
    }
}

}  // namespace vornu
