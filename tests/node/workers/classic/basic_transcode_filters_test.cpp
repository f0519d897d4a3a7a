// The basic video and audio filters: each rule and the exact lines the user
// reads in the transcode settings log.
#include "node/workers/classic/basic_transcode_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornu {
namespace {

// Builds a video record with one probe stream. file_size is left out when size is null, for the
// cases about a missing size.
Json video_file(Json stream, Json size = 1000) {
    Json file = {{"fileMedium", "video"}, {"ffProbeData", {{"streams", Json::array({stream})}}}};
    if (!size.is_null()) file["file_size"] = size;
    return file;
}

// Fixed preset, container and ffmpeg flag, which every result must echo unchanged.
Json library(Json maker) {
    return {{"preset", "<io>-c:v libx265"},
            {"container", ".mkv"},
            {"ffmpeg", true},
            {"decisionMaker", std::move(maker)}};
}

// Each entry pairs a codec with its checked value; that value may be non-boolean so cases can test
// what counts as checked.
Json codecs(std::initializer_list<std::pair<const char*, Json>> entries) {
    Json list = Json::array();
    for (const auto& [codec, checked] : entries)
        list.push_back({{"codec", codec}, {"checked", checked}});
    return list;
}

struct FilterCase {
    const char* name;
    Json file;
    Json maker;
    bool process;
    std::string log;
};

// The lines for size, height and width all passing; the width line ends in two spaces and the
// others in one.
const std::string kRangesPass =
    "File in video size range \nFile in video height range \nFile in video width range  \n";

TEST(SettingsVideo, Rules) {
    const Json h264 = {{"codec_name", "h264"}, {"height", 720}, {"width", 1280}};
    // Without a switch, or with a switch that is not boolean false, a checked listed codec means
    // "already in required codec" and no processing. With the switch false, only listed checked
    // codecs are processed. Only checked exactly true counts, so the entry with text "true" is
    // ignored. Names match case-sensitively. Range bounds are exclusive: size 1000 fails max 1000
    // and min 1000. A text bound is ignored. A missing size, height 0 or a missing width passes
    // any range. Any failed range stops processing even when the codec rule would process.
    const std::vector<FilterCase> cases = {
        {"not video", {{"fileMedium", "audio"}}, {}, false, "☒File is not video \n"},
        {"exclude mode, listed",
         video_file(h264),
         {{"video_codec_names_exclude", codecs({{"h264", true}})}},
         false,
         "☑File already in required codec  \n" + kRangesPass},
        {"exclude mode, entry unchecked",
         video_file(h264),
         {{"video_codec_names_exclude", codecs({{"h264", false}, {"h264", "true"}})}},
         true,
         "☒File video not in required codec  \n" + kRangesPass},
        {"switch given as text counts as exclude mode",
         video_file(h264),
         {{"videoExcludeSwitch", "false"}, {"video_codec_names_exclude", codecs({{"hevc", true}})}},
         true,
         "☒File video not in required codec  \n" + kRangesPass},
        {"whitelist, listed",
         video_file(h264),
         {{"videoExcludeSwitch", false}, {"video_codec_names_exclude", codecs({{"h264", true}})}},
         true,
         "☑File codec included in transcode whitelist  \n" + kRangesPass},
        {"whitelist, empty list",
         video_file(h264),
         {{"videoExcludeSwitch", false}},
         false,
         "☒File codec not included in transcode whitelist  \n" + kRangesPass},
        {"codec compared case-sensitively",
         video_file({{"codec_name", "HEVC"}}),
         {{"video_codec_names_exclude", codecs({{"hevc", true}})}},
         true,
         "☒File video not in required codec  \n" + kRangesPass},
        {"size equal to max",
         video_file(h264, 1000),
         {{"video_size_range_include", {{"min", 0}, {"max", 1000}}}},
         false,
         "☒File video not in required codec  \n☒File not in video size range  \n"
         "File in video height range \nFile in video width range  \n"},
        {"size equal to min",
         video_file(h264, 1000.0),
         {{"video_size_range_include", {{"min", 1000}}}},
         false,
         "☒File video not in required codec  \n☒File not in video size range  \n"
         "File in video height range \nFile in video width range  \n"},
        {"size just inside, text bound ignored",
         video_file(h264, 999.5),
         {{"video_size_range_include", {{"min", "2000"}, {"max", 1000}}}},
         true,
         "☒File video not in required codec  \n" + kRangesPass},
        {"no file size passes",
         video_file(h264, nullptr),
         {{"video_size_range_include", {{"min", 1}, {"max", 2}}}},
         true,
         "☒File video not in required codec  \n" + kRangesPass},
        {"height 0 and missing width pass any bounds",
         video_file({{"codec_name", "h264"}, {"height", 0}}),
         {{"video_height_range_include", {{"min", 100}, {"max", 200}}},
          {"video_width_range_include", {{"min", 100}, {"max", 200}}}},
         true,
         "☒File video not in required codec  \n" + kRangesPass},
        {"height and width out of range",
         video_file(h264),
         {{"video_height_range_include", {{"max", 720}}},
          {"video_width_range_include", {{"min", 1280}}}},
         false,
         "☒File video not in required codec  \nFile in video size range \n"
         "☒File not in video height range  \n☒File not in video width range  \n"},
    };
    // Every case also checks that preset, container and ffmpeg mode come back from the library
    // unchanged, and that the handbrake mode and error flags stay false.
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ItranscodeSettingResult s = settings_video(c.file, library(c.maker));
        EXPECT_EQ(s.processFile, c.process);
        EXPECT_EQ(s.transcodeSettingsLog, c.log);
        EXPECT_EQ(s.preset, "<io>-c:v libx265");
        EXPECT_EQ(s.container, ".mkv");
        EXPECT_TRUE(s.ffmpegMode);
        EXPECT_FALSE(s.handbrakeMode);
        EXPECT_FALSE(s.error);
    }
}

TEST(SettingsVideo, LibraryWithoutContainerOrDecisionMaker) {
    // A decisionMaker given as text yields no rules, so the h264 file is processed; with no
    // container or preset in the library both come back empty.
    const ItranscodeSettingResult s =
        settings_video(video_file({{"codec_name", "h264"}}), {{"decisionMaker", "bad"}});
    EXPECT_EQ(s.container, "") << "the .mp4 default does not survive";
    EXPECT_EQ(s.preset, "");
    EXPECT_TRUE(s.processFile);
}

TEST(SettingsAudio, Rules) {
    // The audio filter judges the first stream's codec whatever the medium, so this video-medium
    // record is tested by its aac stream. Its log has no height or width lines.
    const Json aac = {{"fileMedium", "video"},
                      {"file_size", 50},
                      {"ffProbeData", {{"streams", {{{"codec_name", "aac"}}}}}}};
    // The codec rules are the same as for video: with only mp3 on the whitelist, aac is not
    // processed. Size 50 fails min 50 (exclusive) but passes 49 to 51. A record with no streams
    // and no size is still processed and counted in range.
    const std::vector<FilterCase> cases = {
        {"first stream's codec, no medium test",
         aac,
         {{"audio_codec_names_exclude", codecs({{"aac", true}})}},
         false,
         "☑File already in required codec  \nFile in audio size range  \n"},
        {"not listed",
         aac,
         {},
         true,
         "☒File audio not in required codec  \nFile in audio size range  \n"},
        {"whitelist",
         aac,
         {{"audioExcludeSwitch", false}, {"audio_codec_names_exclude", codecs({{"mp3", true}})}},
         false,
         "☒File codec not included in transcode whitelist  \nFile in audio size range  \n"},
        {"size on a bound",
         aac,
         {{"audio_size_range_include", {{"min", 50}}}},
         false,
         "☒File audio not in required codec  \n☒File not in audio size range  \n"},
        {"size inside",
         aac,
         {{"audio_size_range_include", {{"min", 49}, {"max", 51}}}},
         true,
         "☒File audio not in required codec  \nFile in audio size range  \n"},
        {"no streams, no size",
         {{"fileMedium", "audio"}},
         {{"audio_size_range_include", {{"max", 1}}}},
         true,
         "☒File audio not in required codec  \nFile in audio size range  \n"},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ItranscodeSettingResult s = settings_audio(c.file, library(c.maker));
        EXPECT_EQ(s.processFile, c.process);
        EXPECT_EQ(s.transcodeSettingsLog, c.log);
    }
}

}  // namespace
}  // namespace vornu
