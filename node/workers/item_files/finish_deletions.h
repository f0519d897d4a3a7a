// What the finishing steps of a job may delete, and the removal of a job's
// work folder.
//
// A plugin or the server can name any path as a job's output, input or work
// folder, so each deletion is judged first: only a regular file the run
// itself produced (or a cache file of this job) goes, never the library file
// (same normalised path, or same device and inode), never a folder, and
// never a file that was already there before the tool of its cycle started,
// in that cycle or any later one of the job. A refusal is
// a reason text the caller reports and logs. Plain functions with blocking
// file-system look-ups; any thread.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/result.h"

namespace vornu {

inline constexpr const char* WORK_FOLDER_MARK = "vornu-workDir2";

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of what the path names, links followed; none when it cannot
// be read.
std::optional<FileIdentity> file_identity(const std::string& path);

// True when both name the same file: equal after lexical normalisation, or
// the same device and inode.
bool same_file(const std::string& a, const std::string& b);

// A cycle's output, with what stood at its path before the cycle's tool
// started; carried through the later cycles of the job.
struct CycleOutput {
    std::string path;
    std::optional<FileIdentity> preexisting;
};

// True when `path` is a file that stood at the cycle's output path before its
// tool started: that very path (a tool may have written over it or renamed
// onto it), or the same device and inode under any other name.
bool existed_before_its_tool(const std::string& path, const CycleOutput& output);

// What the job body records before the tool starts.
struct OutputDeletionGuard {
    std::string inputPath;
    std::string libraryPath;
    // The identity of a file that already stood at the output path.
    std::optional<FileIdentity> preexistingOutput;
};

// None when the failed run's output may be deleted; otherwise why it stays.
std::optional<std::string> output_deletion_refusal(const std::string& output_path,
                                                   const OutputDeletionGuard& guard);

struct SupersededInputGuard {
    std::string libraryPath;
    std::string outputPath;
    std::vector<CycleOutput> earlierOutputs;  // outputs of earlier cycles of this job
    std::string workFolder;                   // node view
    std::string libraryCacheFolder;           // node view; empty contains nothing
    std::string libraryFolder;                // node view; empty guards nothing
};

// None when the superseded input of a finished cycle may be deleted;
// otherwise why it stays. Nothing in the library folder goes but what this
// job's own tool wrote, and a cache folder holds the input only when it
// still does once links are resolved.
std::optional<std::string> superseded_input_refusal(const std::string& input_path,
                                                    const SupersededInputGuard& guard);

// Removes a job's work folder with everything in it, links removed as links.
// Only a folder whose last path component holds "vornu-workDir2" is touched;
// any other path is left with a WARN line. Failures are logged and ignored.
void remove_job_work_folder(const std::string& path, const Logger& logger);

}  // namespace vornu
