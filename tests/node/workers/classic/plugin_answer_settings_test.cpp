// Settings read from a plugin answer, and the answer brought up to date.
#include "node/workers/classic/plugin_answer_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornu {
namespace {

// The result keeps the incoming answer untouched in `rawPluginResult` in each of the three cases
// below, whatever else it reads from it.
TEST(SettingsFromPluginAnswer, ReadsKeepsAndFallsBack) {
    const Json answer = {{"processFile", true},
                         {"preset", "<io>-c copy"},
                         {"handBrakeMode", "on"},
                         {"ffmpegMode", 0},
                         {"infoLog", "x"}};
    const ItranscodeSettingResult read = settings_from_plugin_answer(answer);
    EXPECT_TRUE(read.processFile);
    EXPECT_EQ(read.preset, "<io>-c copy");
    // The answer has no container member, so ".mp4" is the value the result takes when the member
    // is absent.
    EXPECT_EQ(read.container, ".mp4");
    // The text "on" reads as true here, while the number 0 for ffmpegMode reads as false.
    EXPECT_TRUE(read.handbrakeMode);
    EXPECT_FALSE(read.ffmpegMode);
    EXPECT_EQ(read.rawPluginResult, answer) << "the answer is kept as it came";

    // A member of the wrong kind: the default settings, the answer still kept.
    const Json wrong = {{"processFile", "yes"}, {"FFmpegMode", true}};
    const ItranscodeSettingResult fallback = settings_from_plugin_answer(wrong);
    EXPECT_FALSE(fallback.processFile);
    EXPECT_TRUE(fallback.ffmpegMode) << "the capitalised flag is read from the answer itself";
    EXPECT_EQ(fallback.rawPluginResult, wrong);

    // A bare JSON string is no object: the settings are defaults and the string itself is kept.
    const ItranscodeSettingResult not_object = settings_from_plugin_answer("done");
    EXPECT_FALSE(not_object.processFile);
    EXPECT_EQ(not_object.rawPluginResult, Json("done"));
}

// `sync_answer_json` leaves `infoLog` alone and resets `reason` to "". It keeps `ffmpegMode` as
// "yes" although the setting is true. It appends `processFile` and `preset` after the keys already
// there.
TEST(SyncAnswerJson, WritesOnlyWhatCarriesSomethingOrExists) {
    ItranscodeSettingResult settings;
    settings.processFile = true;
    settings.preset = "-c copy";
    settings.ffmpegMode = true;
    settings.rawPluginResult = Json{{"infoLog", "x"}, {"reason", "old"}, {"ffmpegMode", "yes"}};
    const ItranscodeSettingResult synced = sync_answer_json(settings);
    // Comparing dumped text checks the key order as well as the values, so the appended keys must
    // follow the existing ones.
    EXPECT_EQ(
        synced.rawPluginResult->dump(),
        R"({"infoLog":"x","reason":"","ffmpegMode":"yes","processFile":true,"preset":"-c copy"})");

    // Without an answer: the settings' own JSON form, brought up to date.
    ItranscodeSettingResult plain;
    plain.error = true;
    plain.handbrakeMode = true;
    // With no answer at all, the synced answer equals `serialize_transcode_setting_result` of the
    // same settings.
    EXPECT_EQ(sync_answer_json(plain).rawPluginResult, serialize_transcode_setting_result(plain));

    ItranscodeSettingResult odd;
    // An array answer comes back unchanged rather than being replaced by the settings.
    odd.rawPluginResult = Json::array({1});
    EXPECT_EQ(sync_answer_json(odd).rawPluginResult, Json::array({1})) << "a non-object stays";
}

}  // namespace
}  // namespace vornu
