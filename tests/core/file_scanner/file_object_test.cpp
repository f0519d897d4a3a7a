/*
 * Tests the file-record helpers: a fresh record from build_file_object, the string entries kept
 * inside its "scannerReads" object, the JSON-literal form of a failure message, and the removal of
 * "extradata" from ffprobe streams. Records are compared through json_dump_compact, so every check
 * fixes key order and number form as well as the values. The scanner-read setters and getter only
 * touch a record whose "scannerReads" is an object, and the getter answers "" for anything it
 * cannot read as a string.
 */
#include "core/file_scanner/file_object.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

// The whole compact dump is compared, so a reordered key or a zero written in another number form
// fails here even when every value is equal.
TEST(BuildFileObject, FreshRecordHasTheStoredKeyOrderAndIntegerZeros) {
    const Json record = build_file_object("lib1", "fp1");
    EXPECT_EQ(
        json_dump_compact(record),
        R"({"_id":"","DB":"lib1","footprintId":"fp1","file":"","fileNameWithoutExtension":"",)"
        R"("container":"","scannerReads":{"ffProbeRead":"not enabled","exiftoolRead":"not enabled",)"
        R"("mediaInfoRead":"not enabled","closedCaptionRead":"not enabled"},"createdAt":0,)"
        R"("lastPluginDetails":"","bit_rate":0,"statSync":{"mtimeMs":0,"ctimeMs":0},"file_size":0,)"
        R"("ffProbeData":{"streams":[]},"meta":{},"mediaInfo":{},"hasClosedCaptions":false,)"
        R"("bumped":false,"HealthCheck":"","TranscodeDecisionMaker":"","holdUntil":0,)"
        R"("fileMedium":"","video_codec_name":"","audio_codec_name":"","video_resolution":"",)"
        R"("lastHealthCheckDate":0,"lastTranscodeDate":0,"history":"","oldSize":0,"newSize":0,)"
        R"("newVsOldRatio":0,"videoStreamIndex":-1})");
    // The top-level key count is 31, one per key in the dump above, with nothing duplicated or
    // added.
    EXPECT_EQ(record.size(), 31u);
    // The sizes must be integers so that later arithmetic on them stays integral.
    EXPECT_TRUE(record["file_size"].is_number_integer());
    EXPECT_TRUE(record["oldSize"].is_number_integer());
}

// The quote is stored as the raw character; escaping happens only when the record is dumped. An
// empty footprint id stays empty.
TEST(BuildFileObject, TextsWithQuotesAreCopiedAsGiven) {
    const Json record = build_file_object("a\"b", "");
    EXPECT_EQ(record["DB"], "a\"b");
    EXPECT_EQ(record["footprintId"], "");
}

// All three tool results start with an empty status and an empty object as data, and the
// closed-caption flag starts false.
TEST(NewScanToolResults, StartsEmpty) {
    const ScanToolResults results = new_scan_tool_results();
    for (const ToolResult* r : {&results.ffprobe, &results.exiftool, &results.mediainfo}) {
        EXPECT_EQ(r->status, "");
        EXPECT_EQ(r->data, Json::object());
    }
    EXPECT_FALSE(results.hasClosedCaptions);
}

// Overwriting "mediaInfoRead" keeps its slot between the other reads, while the unknown
// "extraRead" is appended after "closedCaptionRead". Reading a key that is absent gives "".
TEST(ScannerReads, SetReplacesInPlaceAndAppendsNewEntries) {
    Json record = build_file_object("", "");
    set_scanner_read_str(record, "mediaInfoRead", "success");
    set_scanner_read(record, "extraRead", "x");
    EXPECT_EQ(json_dump_compact(record["scannerReads"]),
              R"({"ffProbeRead":"not enabled","exiftoolRead":"not enabled",)"
              R"("mediaInfoRead":"success","closedCaptionRead":"not enabled","extraRead":"x"})");
    EXPECT_EQ(get_scanner_read(record, "mediaInfoRead"), "success");
    EXPECT_EQ(get_scanner_read(record, "missing"), "");
}

// In every record here "scannerReads" is missing or is not an object, or the record itself is not
// an object; the setter leaves the dump byte-for-byte unchanged and the getter answers "".
TEST(ScannerReads, RecordWithoutReadsObjectIsLeftAlone) {
    const char* records[] = {R"({"a":1})", R"({"scannerReads":"text"})", R"({"scannerReads":[1]})",
                             R"([1,2])", "null"};
    for (const char* text : records) {
        Json record = Json::parse(text);
        set_scanner_read_str(record, "ffProbeRead", "success");
        EXPECT_EQ(json_dump_compact(record), text);
        EXPECT_EQ(get_scanner_read(record, "ffProbeRead"), "") << text;
    }
    // An entry that is present but not a string also reads as "".
    Json not_text = Json::parse(R"({"scannerReads":{"ffProbeRead":5}})");
    EXPECT_EQ(get_scanner_read(not_text, "ffProbeRead"), "");
}

// The failure text is the message inside double quotes, with JSON escapes: the 56-character
// message plus two quotes gives 58.
TEST(ScannerReads, FailureIsStoredAsJsonStringLiteral) {
    const std::string text =
        scanner_read_failure_text("FFprobe encountered a silent error while extracting data");
    EXPECT_EQ(text.size(), 58u);
    EXPECT_EQ(text, "\"FFprobe encountered a silent error while extracting data\"");
    // Each quote becomes \", the line feed becomes \n and the backslash becomes \\.
    EXPECT_EQ(scanner_read_failure_text("on \"a.mkv\"\nnext\\"), R"("on \"a.mkv\"\nnext\\")");
}

// Removing "extradata" moves the object's last key into the freed slot. For example, {index,
// codec_name, extradata, disposition, tags} becomes {index, codec_name, tags, disposition}. Only
// objects that sit directly in a top-level "streams" array are changed. A "streams" object,
// another key such as "format", a nested array and a top-level array are all left as they are.
TEST(StripStreamExtradata, RemovesItWithTheLastKeyTakingItsPlace) {
    struct Case {
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {R"({"streams":[{"index":0,"codec_name":"h264","extradata":"00","disposition":{},"tags":{}}]})",
         R"({"streams":[{"index":0,"codec_name":"h264","tags":{},"disposition":{}}]})"},
        {R"({"streams":[{"index":0,"extradata":"00","codec_name":"aac","codec_type":"audio"}]})",
         R"({"streams":[{"index":0,"codec_type":"audio","codec_name":"aac"}]})"},
        {R"({"streams":[{"extradata":"00"}]})", R"({"streams":[{}]})"},
        {R"({"streams":[{"a":1,"b":2}]})", R"({"streams":[{"a":1,"b":2}]})"},
        {R"({"streams":[1,"extradata",null,[{"extradata":1}],{"extradata":1,"z":0}]})",
         R"({"streams":[1,"extradata",null,[{"extradata":1}],{"z":0}]})"},
        {R"({"streams":{"0":{"extradata":1}}})", R"({"streams":{"0":{"extradata":1}}})"},
        {R"({"format":{"extradata":1}})", R"({"format":{"extradata":1}})"},
        {R"([{"streams":[{"extradata":1}]}])", R"([{"streams":[{"extradata":1}]}])"},
    };
    for (const Case& c : cases) {
        Json value = Json::parse(c.before);
        strip_stream_extradata(value);
        EXPECT_EQ(json_dump_compact(value), c.after) << c.before;
    }
}

}  // namespace
}  // namespace vornu
