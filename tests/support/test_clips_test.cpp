/*
 * Checks the generated clips with the real tools. For a 1080p Matroska spec and a 480p MP4 spec it
 * probes codec, size, frame count and container with ffprobe. It then asks for the same clip again
 * and for its damaged copy, compares SHA-256 digests and decodes the damaged copy with ffmpeg,
 * expecting error text.
 */
#include "tests/support/test_clips.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.h"
#include "core/process/child_process.h"
#include "core/sha256.h"

namespace vornu::test {
namespace {

using namespace std::chrono_literals;

// A failed spawn is recorded as a test failure and yields an empty output rather than aborting the
// test.
RunOutput run_tool(const std::string& program, std::vector<std::string> args) {
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    auto run = run_captured(options, 120s);
    EXPECT_TRUE(run.ok()) << run.error();
    return run ? *run : RunOutput{};
}

TEST(TestClips, ClipsHaveTheirSizeLengthAndContainerAndDamagedCopiesFailToDecode) {
    const ClipSpec specs[] = {
        {ClipSize::P1080, 2, "mkv", false},
        {ClipSize::P480, 3, "mp4", false},
    };
    for (const auto& spec : specs) {
        const auto clip = test_clip(spec);
        const auto probe = run_tool(
            "ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,width,height,nb_read_frames:format=format_name", "-of",
                        "json", clip.string()});
        const Json info = Json::parse(probe.out);
        const Json& video = info["streams"][0];
        EXPECT_EQ(video["codec_name"], "h264");
        EXPECT_EQ(std::to_string(video["width"].get<int>()) + "x" +
                      std::to_string(video["height"].get<int>()),
                  clip_dimensions(spec.size));
        // ffprobe's JSON gives nb_read_frames as text, hence the string comparison; for 2 seconds
        // that is "50".
        EXPECT_EQ(video["nb_read_frames"], std::to_string(clip_frame_count(spec)));
        // format_name may list several comma-separated names, so only a substring is looked for.
        EXPECT_NE(info["format"]["format_name"].get<std::string>().find(
                      spec.container == "mkv" ? "matroska" : "mp4"),
                  std::string::npos);

        // A second request reuses the clip; the damaged copy differs and
        // does not decode cleanly.
        const auto digest = sha256_file_hex(clip).value();
        EXPECT_EQ(test_clip(spec), clip);
        EXPECT_EQ(sha256_file_hex(clip).value(), digest);
        ClipSpec damaged_spec = spec;
        damaged_spec.damaged = true;
        const auto damaged = test_clip(damaged_spec);
        EXPECT_NE(sha256_file_hex(damaged).value(), digest);
        const auto decode = run_tool(
            "ffmpeg", {"-nostdin", "-v", "error", "-i", damaged.string(), "-f", "null", "-"});
        // Either message counts, and "rror" matches the first word whether or not it is
        // capitalised.
        EXPECT_TRUE(decode.err.find("rror while decoding") != std::string::npos ||
                    decode.err.find("Invalid data found") != std::string::npos)
            << decode.err;
    }
}

}  // namespace
}  // namespace vornu::test
