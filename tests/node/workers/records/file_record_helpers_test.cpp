/*
 * Tests the helpers that shape file records and read the current file out of a job. They cover
 * setting _id and file together, merging a record into the default template, filling a blank file
 * or _id from the other, choosing scan types from plugin texts, and picking the current file of a
 * job. Most checks compare compact JSON dumps, so key order is part of what is tested. Non-object
 * inputs are checked to come back unchanged.
 */
#include "node/workers/records/file_record_helpers.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

// An existing "file" is overwritten in place and "_id" is appended after the other keys. An empty
// object gets "_id" first and "file" second. A string is left as it is.
TEST(SetFileIdAndPath, IdThenFileOnObjectsOnly) {
    Json record = Json::parse(R"({"file":"old","a":1})");
    set_file_id_and_path(record, "/p");
    EXPECT_EQ(json_dump_compact(record), R"({"file":"/p","a":1,"_id":"/p"})");
    Json fresh = Json::object();
    set_file_id_and_path(fresh, "/p");
    EXPECT_EQ(json_dump_compact(fresh), R"({"_id":"/p","file":"/p"})");
    Json text = "x";
    set_file_id_and_path(text, "/p");
    EXPECT_EQ(text, Json("x"));
    // with_file_id_and_path returns a changed copy; `original` still holds "old" afterwards.
    const Json original = Json::parse(R"({"file":"old"})");
    EXPECT_EQ(json_dump_compact(with_file_id_and_path(original, "/p")),
              R"({"file":"/p","_id":"/p"})");
    EXPECT_EQ(original["file"], "old");
}

// The merged record lists every template key in template order. Values from the record replace
// template values in their template slot, for example file and videoStreamIndex = 2. Keys the
// template lacks, here "mine", come last.
TEST(FileRecordMerge, TemplateOrderWithTheRecordsOwnKeysLast) {
    const Json merged = merge_into_default_file_record(
        Json::parse(R"({"mine":1,"file":"/m/a.mkv","videoStreamIndex":2})"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : merged.items())
        keys.push_back(key);
    const std::vector<std::string> expected = {"_id",
                                               "DB",
                                               "footprintId",
                                               "file",
                                               "fileNameWithoutExtension",
                                               "container",
                                               "scannerReads",
                                               "createdAt",
                                               "lastPluginDetails",
                                               "bit_rate",
                                               "statSync",
                                               "file_size",
                                               "ffProbeData",
                                               "meta",
                                               "mediaInfo",
                                               "hasClosedCaptions",
                                               "bumped",
                                               "HealthCheck",
                                               "TranscodeDecisionMaker",
                                               "holdUntil",
                                               "fileMedium",
                                               "video_codec_name",
                                               "audio_codec_name",
                                               "video_resolution",
                                               "lastHealthCheckDate",
                                               "lastTranscodeDate",
                                               "history",
                                               "oldSize",
                                               "newSize",
                                               "newVsOldRatio",
                                               "videoStreamIndex",
                                               "tPosition",
                                               "hPosition",
                                               "mine"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(merged["file"], "/m/a.mkv");
    EXPECT_EQ(merged["videoStreamIndex"], 2);
    // The template marks every scanner read "not enabled", zeroes the statSync times with empty
    // date strings, and uses -1 for videoStreamIndex.
    EXPECT_EQ(json_dump_compact(default_file_record()["scannerReads"]),
              R"({"ffProbeRead":"not enabled","exiftoolRead":"not enabled",)"
              R"("mediaInfoRead":"not enabled","closedCaptionRead":"not enabled"})");
    EXPECT_EQ(json_dump_compact(default_file_record()["statSync"]),
              R"({"mtimeMs":0,"ctimeMs":0,"ctime":"","mtime":"","atime":""})");
    EXPECT_EQ(default_file_record()["videoStreamIndex"], -1);
    // Anything but an object is left as it is.
    EXPECT_EQ(merge_into_default_file_record(nullptr), Json(nullptr));
    EXPECT_EQ(merge_into_default_file_record("a"), Json("a"));
}

// A blank file (whitespace only) takes _id's raw text, so " /a " is copied untrimmed. A missing
// file makes _id a copy of file. A non-string _id (7) is replaced by file. When both are
// non-blank, or both are blank, nothing changes. null stays null.
TEST(FileRecordMerge, FileAndIdFillEachOther) {
    struct Case {
        const char* record;
        const char* filled;
    };
    const Case cases[] = {
        {R"({"file":"/a"})", R"({"file":"/a","_id":"/a"})"},
        {R"({"_id":"/a","file":"  "})", R"({"_id":"/a","file":"/a"})"},
        {R"({"_id":" /a ","file":""})", R"({"_id":" /a ","file":" /a "})"},
        {R"({"_id":"/i","file":"/f"})", R"({"_id":"/i","file":"/f"})"},
        {R"({"_id":7,"file":"/f"})", R"({"_id":"/f","file":"/f"})"},
        {R"({"_id":" ","file":" "})", R"({"_id":" ","file":" "})"},
        {R"(null)", R"(null)"},
    };
    for (const auto& c : cases) {
        Json record = Json::parse(c.record);
        fill_file_and_id(record);
        EXPECT_EQ(json_dump_compact(record), c.filled) << c.record;
    }
}

// With no texts only exifToolScan is on. The texts are joined directly, so "file.media" + "Info"
// reads as mediaInfo and turns mediaInfoScan on.
TEST(FileRecordHelpers, ScanTypesFromPluginTexts) {
    const auto none = scan_types_for_plugin_texts({});
    EXPECT_FALSE(none.mediaInfoScan);
    EXPECT_TRUE(none.exifToolScan);
    EXPECT_FALSE(none.closedCaptionScan);
    // The texts are joined first: a word split across two texts still counts.
    const auto joined = scan_types_for_plugin_texts({"file.media", "Info; x.hasClosedCaptions"});
    EXPECT_TRUE(joined.mediaInfoScan);
    EXPECT_TRUE(joined.closedCaptionScan);
}

// lastCompletedCacheFile is chosen only when its "file" is a non-blank string; otherwise
// originalLibraryFile is returned as it is. The path prefers a non-blank string "file" and falls
// back to "_id". Both blank gives " ". A non-object file or an empty job gives "".
TEST(FileRecordHelpers, CurrentFileAndItsPath) {
    struct Case {
        const char* job;
        const char* current;
        const char* path;
    };
    const Case cases[] = {
        {R"({"lastCompletedCacheFile":{"file":"/c/n.mkv"},"originalLibraryFile":{"file":"/l/a.mkv"}})",
         R"({"file":"/c/n.mkv"})", "/c/n.mkv"},
        {R"({"lastCompletedCacheFile":{"file":" "},"originalLibraryFile":{"_id":"/l/a.mkv"}})",
         R"({"_id":"/l/a.mkv"})", "/l/a.mkv"},
        {R"({"lastCompletedCacheFile":{"file":7},"originalLibraryFile":{"file":"/l/a.mkv","_id":"/i"}})",
         R"({"file":"/l/a.mkv","_id":"/i"})", "/l/a.mkv"},
        {R"({"originalLibraryFile":{"file":" ","_id":" "}})", R"({"file":" ","_id":" "})", " "},
        {R"({"originalLibraryFile":"text"})", R"("text")", ""},
        {R"({})", R"({})", ""},
    };
    for (const auto& c : cases) {
        const Json job = Json::parse(c.job);
        EXPECT_EQ(json_dump_compact(current_file_object(job)), c.current) << c.job;
        EXPECT_EQ(job_file_paths(job), c.path) << c.job;
    }
}

}  // namespace
}  // namespace vornu
