// The staged test clip the scanner self-test scans: it must be what the
// self-test expects of it (1920x1080 H.264 as stream 0, AAC, and EIA-608
// captions a decoder really shows), checked with the system's ffmpeg tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process/child_process.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

const std::string kClip = std::string(VORNU_APP_DIR) + "/assets/app/testfiles/h264-CC.mkv";

std::string run_tool(const std::string& program, std::vector<std::string> args) {
    SpawnOptions spawn;
    spawn.program = program;
    spawn.args = std::move(args);
    auto run = run_captured(spawn, 60s);
    EXPECT_TRUE(run.ok()) << program << ": " << (run ? std::string() : run.error());
    if (!run) return "";
    EXPECT_FALSE(run->timed_out) << program;
    EXPECT_EQ(run->status.code, std::optional<int>(0)) << program << " stderr: " << run->err;
    return run->out + run->err;
}

TEST(H264CcClip, IsStagedAndSmall) {
    ASSERT_TRUE(std::filesystem::is_regular_file(kClip)) << kClip;
    EXPECT_LT(std::filesystem::file_size(kClip), 2u * 1024 * 1024);
}

TEST(H264CcClip, StreamsAreH264VideoFirstThenAac) {
    const std::string out = run_tool(
        "ffprobe", {"-v", "error", "-show_entries",
                    "stream=index,codec_type,codec_name,width,height", "-of", "compact", kClip});
    EXPECT_NE(out.find("stream|index=0|codec_name=h264|codec_type=video|width=1920|height=1080"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("stream|index=1|codec_name=aac|codec_type=audio"), std::string::npos) << out;
}

TEST(H264CcClip, FfprobeSeesClosedCaptions) {
    // ffprobe fills closed_captions from its own decoder, so one frame is decoded.
    const std::string decoded = run_tool(
        "ffprobe", {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                    "-show_frames", "-show_streams", "-show_entries",
                    "stream=closed_captions:frame=side_data_list", "-of", "compact", kClip});
    EXPECT_NE(decoded.find("closed_captions=1"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("ATSC A53 Part 4 Closed Captions"), std::string::npos) << decoded;

    // The plain stream summary names them too.
    const std::string banner = run_tool("ffprobe", {"-hide_banner", kClip});
    EXPECT_NE(banner.find("Video: h264"), std::string::npos) << banner;
    EXPECT_NE(banner.find("1920x1080"), std::string::npos) << banner;
    EXPECT_NE(banner.find("Closed Captions"), std::string::npos) << banner;
}

TEST(H264CcClip, CaptionTextCanBeExtracted) {
    const std::string srt =
        run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "movie=" + kClip + "[out0+subcc]",
                            "-map", "0:s", "-f", "srt", "-"});
    EXPECT_NE(srt.find("VORNU TEST CAPTION"), std::string::npos) << srt;
    EXPECT_NE(srt.find(" --> "), std::string::npos) << srt;
}

}  // namespace
}  // namespace vornu
