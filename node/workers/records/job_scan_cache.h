// The scan of a job's file kept for later steps of the same job, so that a
// file asked for again unchanged costs no second run of the scan's tools.
//
// A kept scan stands for a new one only when everything the scan's record is
// made from is unchanged: the same file on the node by path, device and
// inode, the same size, modification and status-change times (to the
// nanosecond), the same scan settings, database and footprint, and reads that
// all worked for at least the scan types now asked. A kept scan with more
// reads than asked gives the record the narrower scan would have made. The
// output of a tool run is never looked up here. Worker thread only; a cache
// belongs to one job.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

#include "core/file_scanner/scan_settings.h"
#include "core/interfaces/iscan_types.h"
#include "core/json.h"

namespace vornu {

// A file's identity and content stamp, links followed.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};
bool operator==(const FileStamp& a, const FileStamp& b);

// None when the path cannot be read.
std::optional<FileStamp> file_stamp(const std::string& path);

// The job's last scan. Flows also keep their previous turn's scan here.
struct JobScanCache {
    std::optional<Json> record;  // in the server's view
    IscanTypes scanTypes;
    // What the record was made from; a record kept without a stamp is never
    // reused for a scan.
    std::string nodePath;
    std::optional<FileStamp> stamp;  // taken just before the scan's tools started
    ScanSettings settings;
    std::string db;
    std::string footprintId;
};

// What a scan about to start is made from.
struct JobScanKey {
    std::string nodePath;
    std::optional<FileStamp> stamp;
    IscanTypes scanTypes;
    const ScanSettings& settings;
    std::string db;
    std::string footprintId;
};

// A copy of the kept record for this scan (with the creation time of a
// record made now), or none when the scan must run.
std::optional<Json> reuse_job_scan(const JobScanCache& cache, const JobScanKey& key);

// Keeps a scan's record (server view) with what it was made from.
void keep_job_scan(JobScanCache& cache, const Json& record, const JobScanKey& key);

}  // namespace vornu
