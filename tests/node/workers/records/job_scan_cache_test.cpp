// The job's kept scan: which changes of the file or of the scan's inputs make
// a scan run again, and the record a narrower scan gets from a wider one.
#include "node/workers/records/job_scan_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "core/file_scanner/file_object.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

// Builds an IscanTypes with only the three flags set. Its other members, such as extra, keep their
// defaults.
IscanTypes types(bool exif, bool media_info, bool captions) {
    IscanTypes scan;
    scan.exifToolScan = exif;
    scan.mediaInfoScan = media_info;
    scan.closedCaptionScan = captions;
    return scan;
}

// A record as a scan with every read makes it, all reads worked.
Json full_record() {
    // The record starts from build_file_object for database "lib1" and footprint "fp1". It then
    // gets a path, createdAt 1, filled meta, mediaInfo and captions, and a success mark on each of
    // the four reads.
    Json record = build_file_object("lib1", "fp1");
    record["_id"] = "/srv/a.mkv";
    record["file"] = "/srv/a.mkv";
    record["createdAt"] = 1;
    record["meta"] = {{"FileType", "MKV"}};
    record["mediaInfo"] = {{"track", Json::array()}};
    record["hasClosedCaptions"] = true;
    for (const char* read : {"ffProbeRead", "exiftoolRead", "mediaInfoRead", "closedCaptionRead"})
        set_scanner_read_str(record, read, kReadSuccess);
    return record;
}

// One fixed file identity: device and inode, size, and the modification and status-change times as
// seconds-and-nanoseconds pairs.
const FileStamp kStamp{.device = 7,
                       .inode = 42,
                       .size = 1000,
                       .modified = {1700000000, 123456789},
                       .changed = {1700000001, 5}};

// The cache starts holding full_record(), kept for node path /n/a.mkv with all three scan types
// and default settings apart from an empty resBoundaries object.
struct Fixture {
    ScanSettings settings{.resBoundaries = Json::object()};
    JobScanCache cache;
    Fixture() {
        keep_job_scan(cache, full_record(),
                      {"/n/a.mkv", kStamp, types(true, true, true), settings, "lib1", "fp1"});
    }
    // Returns the key that matches the kept entry exactly. Tests change a single part to see
    // whether the kept scan is still reused.
    JobScanKey key(const IscanTypes& scan = types(true, true, true)) const {
        return {"/n/a.mkv", kStamp, scan, settings, "lib1", "fp1"};
    }
};

// Each case changes one part of the matching key: a stamp field down to one nanosecond, a missing
// stamp, the path, db, footprint or an extra scan flag. After any of these the kept scan is not
// reused. Settings that differ only in verboseLogs or in resBoundaries also miss.
TEST(JobScanCache, AnyChangeOfTheFileOrOfTheScansInputsScansAgain) {
    const Fixture f;
    ASSERT_TRUE(reuse_job_scan(f.cache, f.key()).has_value());

    const ScanSettings verbose{.resBoundaries = Json::object(), .verboseLogs = true};
    const ScanSettings other_classes{.resBoundaries = Json{{"480p", 1}}};
    struct Case {
        const char* change;
        std::function<void(JobScanKey&)> apply;
    };
    const Case cases[] = {
        {"size", [](JobScanKey& k) { k.stamp->size += 1; }},
        {"modification time by a nanosecond",
         [](JobScanKey& k) { k.stamp->modified.tv_nsec += 1; }},
        {"status-change time", [](JobScanKey& k) { k.stamp->changed.tv_sec += 1; }},
        {"another inode", [](JobScanKey& k) { k.stamp->inode += 1; }},
        {"another device", [](JobScanKey& k) { k.stamp->device += 1; }},
        {"file gone", [](JobScanKey& k) { k.stamp.reset(); }},
        {"another path", [](JobScanKey& k) { k.nodePath = "/n/b.mkv"; }},
        {"another database", [](JobScanKey& k) { k.db = "lib2"; }},
        {"another footprint", [](JobScanKey& k) { k.footprintId = ""; }},
        {"extra scan flag", [](JobScanKey& k) { k.scanTypes.extra["x"] = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        JobScanKey key = f.key();
        c.apply(key);
        EXPECT_FALSE(reuse_job_scan(f.cache, key).has_value());
    }
    for (const ScanSettings* settings : {&verbose, &other_classes}) {
        JobScanKey key{"/n/a.mkv", kStamp, types(true, true, true), *settings, "lib1", "fp1"};
        EXPECT_FALSE(reuse_job_scan(f.cache, key).has_value());
    }
}

// A failed ffprobe read blocks reuse even when no other scan is asked. Each other read blocks
// reuse when its own scan is asked. An entry kept without mediaInfoScan does not serve a request
// for it, and an empty cache never serves anything.
TEST(JobScanCache, ReadThatFailedOrDidNotRunIsNotReusedWhenAsked) {
    struct Case {
        const char* read;
        const char* entry;
        IscanTypes asked;
    };
    const Case cases[] = {
        {"ffprobe", "ffProbeRead", types(false, false, false)},
        {"exiftool", "exiftoolRead", types(true, false, false)},
        {"mediainfo", "mediaInfoRead", types(false, true, false)},
        {"captions", "closedCaptionRead", types(false, false, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        Fixture f;
        set_scanner_read(*f.cache.record, c.entry, scanner_read_failure_text("timed out"));
        EXPECT_FALSE(reuse_job_scan(f.cache, f.key(c.asked)).has_value());
    }
    Fixture without_media_info;
    without_media_info.cache.scanTypes.mediaInfoScan = false;
    EXPECT_FALSE(reuse_job_scan(without_media_info.cache, without_media_info.key()).has_value());
    EXPECT_FALSE(reuse_job_scan(JobScanCache{}, Fixture().key()).has_value());
}

// A full match returns the kept record with a fresh createdAt greater than 1. An exif-only request
// gets mediaInfo emptied, hasClosedCaptions false, and those two reads marked not enabled, with
// the key order unchanged. The kept record is left untouched.
TEST(JobScanCache, NarrowerScanGetsTheRecordItWouldHaveMade) {
    const Fixture f;
    const auto same = reuse_job_scan(f.cache, f.key());
    ASSERT_TRUE(same.has_value());
    EXPECT_GT((*same)["createdAt"].get<uint64_t>(), 1u) << "a record made now";
    Json expected = full_record();
    expected["createdAt"] = (*same)["createdAt"];
    EXPECT_EQ(same->dump(), expected.dump());

    const auto narrow = reuse_job_scan(f.cache, f.key(types(true, false, false)));
    ASSERT_TRUE(narrow.has_value());
    expected["mediaInfo"] = Json::object();
    expected["hasClosedCaptions"] = false;
    set_scanner_read_str(expected, "mediaInfoRead", kReadNotEnabled);
    set_scanner_read_str(expected, "closedCaptionRead", kReadNotEnabled);
    expected["createdAt"] = (*narrow)["createdAt"];
    EXPECT_EQ(narrow->dump(), expected.dump()) << "same keys in the same order";
    EXPECT_EQ(f.cache.record->dump(), Json(full_record()).dump()) << "the kept record is a copy";
}

TEST(JobScanCache, StampTellsFilesApartToTheNanosecond) {
    test::TempDir dir;
    const std::string a = (dir.path() / "a").string();
    const std::string b = (dir.path() / "b").string();
    std::ofstream(a) << "same";
    std::ofstream(b) << "same";
    // times[0] is the access time, which UTIME_OMIT leaves alone; times[1] sets the modification
    // time with 123456789 nanoseconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    const auto stamp = file_stamp(a);
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->size, 4);
    EXPECT_EQ(stamp->modified.tv_nsec, 123456789);
    EXPECT_TRUE(*stamp == *file_stamp(a));
    // b has the same content and size as a but is a different file, so its stamp differs.
    EXPECT_FALSE(*stamp == *file_stamp(b));
    // A missing path and an empty path both give no stamp.
    EXPECT_FALSE(file_stamp((dir.path() / "missing").string()).has_value());
    EXPECT_FALSE(file_stamp("").has_value());
}

}  // namespace
}  // namespace vornu
