/*
 * Decides whether a job's kept scan record can stand in for a scan about to run, and keeps the
 * record of each scan that did run. file_stamp reads the file's device, inode, size and both times
 * with stat. reuse_job_scan compares every part of the kept key with the new one, requires a
 * successful ffprobe read and a successful read for each scan type now asked, then narrows a copy
 * to the asked types. keep_job_scan overwrites the whole cache with one record and its key.
 */
#include "node/workers/records/job_scan_cache.h"

#include <sys/stat.h>

#include <string_view>

#include "core/clock.h"
#include "core/file_scanner/file_object.h"

namespace vornu {
namespace {

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Only these three settings are compared when deciding reuse.
bool same_settings(const ScanSettings& a, const ScanSettings& b) {
    return a.resBoundaries == b.resBoundaries && a.verboseLogs == b.verboseLogs &&
           a.ffprobeShowData == b.ffprobeShowData;
}

// One optional read of the kept scan, against whether it is asked now.
struct OptionalRead {
    bool kept;
    bool asked;
    std::string_view entry;  // in `scannerReads`
    const char* key;         // the record's member it fills
    Json notRun;             // that member when the read does not run
};

}  // namespace

bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat info {};
    // An empty path or a failed stat gives no stamp, and reuse_job_scan refuses any key or cache
    // that lacks one.
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::optional<Json> reuse_job_scan(const JobScanCache& cache, const JobScanKey& key) {
    // A kept record that is not a JSON object is never handed back.
    if (!cache.record || !cache.stamp || !key.stamp || !cache.record->is_object()) return {};
    // scanTypes.extra must match exactly, while the three optional reads are checked one by one
    // below.
    if (cache.nodePath != key.nodePath || !(*cache.stamp == *key.stamp) ||
        !same_settings(cache.settings, key.settings) || cache.db != key.db ||
        cache.footprintId != key.footprintId || cache.scanTypes.extra != key.scanTypes.extra)
        return {};
    const Json& kept = *cache.record;
    // The ffprobe read is required whatever the scan types, so a kept scan whose probe did not
    // succeed always runs again.
    if (get_scanner_read(kept, "ffProbeRead") != kReadSuccess) return {};

    const IscanTypes& had = cache.scanTypes;
    const IscanTypes& asked = key.scanTypes;
    const OptionalRead reads[] = {
        {had.exifToolScan, asked.exifToolScan, "exiftoolRead", "meta", Json::object()},
        {had.mediaInfoScan, asked.mediaInfoScan, "mediaInfoRead", "mediaInfo", Json::object()},
        {had.closedCaptionScan, asked.closedCaptionScan, "closedCaptionRead", "hasClosedCaptions",
         Json(false)},
    };
    for (const OptionalRead& read : reads) {
        // A read asked now must have run and worked; a failure may not last.
        if (read.asked && (!read.kept || get_scanner_read(kept, read.entry) != kReadSuccess))
            return {};
        // A read kept but not asked now must have its member in the record, so the loop below can
        // reset it; without it the scan runs.
        if (!read.asked && read.kept && !kept.contains(read.key)) return {};
    }

    Json record = kept;
    for (const OptionalRead& read : reads) {
        // Each read kept but not asked is reset to what a scan without it holds: its member gets
        // the not-run value (empty object, or false for closed captions) and its scannerReads
        // entry is marked not enabled. A read never kept is left as it is.
        if (read.asked || !read.kept) continue;
        record[read.key] = read.notRun;
        set_scanner_read_str(record, read.entry, kReadNotEnabled);
    }
    // A record that has createdAt gets the current time, as a fresh scan would; one without it
    // gains none.
    if (record.contains("createdAt")) record["createdAt"] = now_epoch_ms();
    return record;
}

void keep_job_scan(JobScanCache& cache, const Json& record, const JobScanKey& key) {
    // Every field is replaced, so the cache only ever holds the latest scan, and the key's
    // settings reference is copied into a value here.
    cache.record = record;
    cache.scanTypes = key.scanTypes;
    cache.nodePath = key.nodePath;
    cache.stamp = key.stamp;
    cache.settings = key.settings;
    cache.db = key.db;
    cache.footprintId = key.footprintId;
}

}  // namespace vornu
