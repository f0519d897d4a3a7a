/*
 * Pins down how the scanner tool runner's exiftool and mediainfo replies become either data or an
 * error text. A reply holds one member per tool, exifTool or mediaInfo. Each member has an ok flag
 * and a value that carries result and data. A reader returns the data only when ok is the literal
 * true and result is exactly "success". Otherwise it takes an error from the member, then from the
 * value, and falls back to a fixed default message for its tool. One table of replies serves both
 * readers.
 */
#include "core/file_scanner/scanner_tool_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/file_scanner/run_exif_tool.h"
#include "core/file_scanner/run_media_info.h"

namespace vornu {
namespace {

const std::string kExifDefault = "exiftool was unable to read the data";
const std::string kMediaDefault = "mediainfo was unable to read the data";

TEST(ScannerToolErrorText, DefaultsTextsAndCompactJson) {
    // The lengths pin the default texts: 36 and 37 characters, the mediainfo text being one longer
    // for its longer tool name.
    EXPECT_EQ(kExifDefault.size(), 36u);
    EXPECT_EQ(kMediaDefault.size(), 37u);
    EXPECT_EQ(exiftool_error_text(nullptr), kExifDefault);
    EXPECT_EQ(mediainfo_error_text(nullptr), kMediaDefault);
    // An empty string gives the default, and any other string is returned as is, even a lone
    // space. Every other JSON value, including null, false and 0, is returned as its compact dump
    // without spaces.
    const struct {
        const char* error;
        std::string text;
    } cases[] = {
        {R"("")", kExifDefault},
        {R"("tool crashed")", "tool crashed"},
        {R"(" ")", " "},
        {"null", "null"},
        {"false", "false"},
        {"0", "0"},
        {R"({"code": 2, "why": "a \"b\""})", R"({"code":2,"why":"a \"b\""})"},
        {R"([1, "x"])", R"([1,"x"])"},
    };
    for (const auto& c : cases) {
        const Json error = Json::parse(c.error);
        EXPECT_EQ(exiftool_error_text(&error), c.text) << c.error;
    }
}

// One table for both readers: the member name and the default message differ.
TEST(ReadScannerToolReply, StatusTextsOkAndErrors) {
    const struct {
        const char* reply;
        std::optional<const char*> data;  // nothing: the read fails
        std::string error;
    } cases[] = {
        // Success, with data of any type; no data is an empty object.
        {R"({"R":{"ok":true,"value":{"result":"success","data":{"ImageSize":"1920x1080"}}}})",
         R"({"ImageSize":"1920x1080"})", ""},
        {R"({"R":{"ok":true,"value":{"result":"success"}}})", "{}", ""},
        {R"({"R":{"ok":true,"value":{"result":"success","data":[1,2]}}})", "[1,2]", ""},
        {R"({"R":{"ok":true,"value":{"result":"success","data":"text"}}})", R"("text")", ""},
        {R"({"R":{"ok":true,"value":{"result":"success","data":null}}})", "null", ""},
        {R"({"other":1,"R":{"ok":true,"more":2,"value":{"result":"success","data":{}}}})", "{}",
         ""},
        // No reply object or no member: the default message.
        {"null", std::nullopt, "D"},
        {R"([{"R":{"ok":true}}])", std::nullopt, "D"},
        {R"({})", std::nullopt, "D"},
        {R"({"R":true})", std::nullopt, "D"},
        {R"({"R":null})", std::nullopt, "D"},
        // `ok` other than the literal true: the member's error.
        {R"({"R":{"error":"no tool"}})", std::nullopt, "no tool"},
        {R"({"R":{"ok":false,"error":"no tool"}})", std::nullopt, "no tool"},
        {R"({"R":{"ok":"true","error":"ok as text"}})", std::nullopt, "ok as text"},
        {R"({"R":{"ok":1,"value":{"result":"success"}}})", std::nullopt, "D"},
        {R"({"R":{"ok":false}})", std::nullopt, "D"},
        {R"({"R":{"ok":false,"error":""}})", std::nullopt, "D"},
        {R"({"R":{"ok":false,"error":null}})", std::nullopt, "null"},
        {R"({"R":{"ok":false,"error":{"a":"b \"c\"","n":1}}})", std::nullopt,
         R"({"a":"b \"c\"","n":1})"},
        // `ok` true but no success: the value's error.
        {R"({"R":{"ok":true}})", std::nullopt, "D"},
        {R"({"R":{"ok":true,"value":{"result":"Success","data":{}}}})", std::nullopt, "D"},
        {R"({"R":{"ok":true,"value":{"data":{}}}})", std::nullopt, "D"},
        {R"({"R":{"ok":true,"value":{"result":1,"data":{}}}})", std::nullopt, "D"},
        {R"({"R":{"ok":true,"value":"success"}})", std::nullopt, "D"},
        {R"({"R":{"ok":true,"value":{"result":"failed","error":"line\n\"quoted\""}}})",
         std::nullopt, "line\n\"quoted\""},
        {R"({"R":{"ok":true,"value":{"result":"failed","error":""}}})", std::nullopt, "D"},
        {R"({"R":{"ok":true,"value":{"result":"failed","error":null}}})", std::nullopt, "null"},
        {R"({"R":{"ok":false,"value":{"result":"success","data":{}}}})", std::nullopt, "D"},
    };
    // One entry per tool: the reply member it looks in, its default message and the function under
    // test.
    struct Reader {
        const char* member;
        std::string default_message;
        Result<Json> (*read)(const Json&);
    };
    const Reader readers[] = {{"exifTool", kExifDefault, read_exiftool_reply},
                              {"mediaInfo", kMediaDefault, read_mediainfo_reply}};
    for (const Reader& reader : readers) {
        for (const auto& c : cases) {
            std::string text = c.reply;
            // Every "R" key in the reply text is rewritten to this reader's member name, so
            // {"R":{...}} becomes {"exifTool":{...}}. The search restarts from the front each time
            // and ends because neither member name contains a quoted R.
            for (size_t at; (at = text.find("\"R\"")) != std::string::npos;) {
                text.replace(at, 3, std::string("\"") + reader.member + "\"");
            }
            const auto result = reader.read(Json::parse(text));
            // Success cases compare the data's compact dump. A missing data member must therefore
            // read as {}, and data of any other type passes through unchanged.
            if (c.data) {
                ASSERT_TRUE(result) << text << ": " << result.error();
                EXPECT_EQ(json_dump_compact(*result), *c.data) << text;
            } else {
                ASSERT_FALSE(result) << text;
                // An expected error of "D" means this reader's default message; any other text
                // must match exactly. The table shows that ok is checked before the value, so ok
                // false with a success value still fails. An ok of 1 or "true" counts as not ok.
                // An error that is empty or missing falls back to the default, while null is
                // dumped as "null".
                EXPECT_EQ(result.error(), c.error == "D" ? reader.default_message : c.error)
                    << text;
            }
        }
    }
}

TEST(ReadScannerToolReply, EachReaderReadsOnlyItsOwnMember) {
    // Only exifTool is present, so the mediainfo reader finds no member and reports its own
    // default, not exiftool's.
    const Json exif_only = Json::parse(
        R"({"exifTool":{"ok":true,"value":{"result":"success","data":{"ImageSize":"1x1"}}}})");
    ASSERT_TRUE(read_exiftool_reply(exif_only));
    const auto media = read_mediainfo_reply(exif_only);
    ASSERT_FALSE(media);
    EXPECT_EQ(media.error(), kMediaDefault);
}

}  // namespace
}  // namespace vornu
