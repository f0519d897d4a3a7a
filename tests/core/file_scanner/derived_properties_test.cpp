/*
 * Tests derive_file_properties, which turns a base file record plus the ffprobe and exiftool
 * results into the scanned fields: video stream index, resolution class, medium, codec names,
 * integer duration and bit rate, sizes and file times, key order, and verbose log lines.
 * Hand-written probe JSON covers the edge cases through the derive helper, while a fixture makes
 * real media with ffmpeg and feeds the real ffprobe through run_ffprobe and record_ffprobe_result
 * as a scan would.
 */
#include "core/file_scanner/derived_properties.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "core/clock.h"
#include "core/file_scanner/resolution_classes.h"
#include "core/file_scanner/run_ffprobe.h"
#include "core/process/child_process.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

// A scanned record from given reads, as the scan driver would finish it.
Json derive(const std::string& path, const std::string& probe, bool ffprobe_ok = true,
            const Json& meta = Json::object(), const ScanSettings& settings = {},
            const Logger& logger = {}) {
    // Starts from the base record built with fixed ids, then attaches the tool results the
    // derivation reads.
    Json record = build_file_object("lib1", "fp1");
    ScanToolResults results = new_scan_tool_results();
    // A failed ffprobe carries an empty object, which sends the derivation down its failure
    // branch.
    results.ffprobe = ffprobe_ok ? ToolResult{"success", Json::parse(probe)}
                                 : ToolResult{"error", Json::object()};
    // Exiftool always succeeds here; meta lets a case put codec_type text outside the probe data.
    results.exiftool = ToolResult{"success", meta};
    ScanSettings with_classes = settings;
    // Settings without resolution boundaries get the defaults, so each case can be given a
    // resolution class.
    if (with_classes.resBoundaries.is_null()) with_classes.resBoundaries = default_res_boundaries();
    derive_file_properties(record, path, std::move(results), with_classes, logger);
    return record;
}

TEST(DerivedProperties, VideoStreamMediumAndCodecsFromProbeData) {
    struct Case {
        const char* name;
        const char* path;
        const char* probe;
        int64_t stream_index;
        const char* resolution;
        const char* medium;
        const char* video_codec;
        const char* audio_codec;
    };
    // The index is the position of the first stream typed video (2 behind audio and subtitle) or
    // -1 when streams is not an array, and the video codec comes from that stream only. Sizes may
    // be numbers or texts: 1920x1080 is 1080p, 1280x720 720p, 640x360 480p, missing or 64x64
    // Other. An audio extension makes the medium audio and blanks the video codec; when every
    // stream has frame rate 0/0 the medium is audio if an audio stream exists and other if not.
    const Case cases[] = {
        {"video after audio and subtitle", "/m/a.mkv",
         R"({"streams":[{"codec_type":"audio","codec_name":"aac","avg_frame_rate":"0/0"},)"
         R"({"codec_type":"subtitle","codec_name":"srt"},)"
         R"({"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"avg_frame_rate":"25/1"}]})",
         2, "1080p", "video", "h264", "aac"},
        {"frame size as texts", "/m/a.mp4",
         R"({"streams":[{"codec_type":"video","codec_name":"hevc","width":"1280","height":"720"}]})",
         0, "720p", "video", "hevc", ""},
        {"no frame size", "/m/a.mp4", R"({"streams":[{"codec_type":"video","codec_name":"hevc"}]})",
         0, "Other", "video", "hevc", ""},
        {"video only outside the streams, empty list", "/m/a.mkv",
         R"({"streams":[],"format":{"tags":{"codec_type":"video"}}})", 0, "Other", "other", "", ""},
        {"video only outside the streams, size from stream 0", "/m/a.mkv",
         R"({"streams":[{"codec_type":"audio","codec_name":"aac","width":1280,"height":720}],)"
         R"("format":{"codec_type":"video"}})",
         0, "720p", "video", "", "aac"},
        {"mp3 with cover art", "/m/song.mp3",
         R"({"streams":[{"codec_type":"audio","codec_name":"mp3","avg_frame_rate":"0/0"},)"
         R"({"codec_type":"video","codec_name":"png","width":64,"height":64,"avg_frame_rate":"0/0"}]})",
         1, "Other", "audio", "", "mp3"},
        {"audio container holding video", "/m/clip.M4A",
         R"({"streams":[{"codec_type":"video","codec_name":"h264","width":640,"height":360,"avg_frame_rate":"25/1"},)"
         R"({"codec_type":"audio","codec_name":"aac"}]})",
         0, "480p", "audio", "", "aac"},
        {"every stream without frame rate, with audio", "/m/a.mkv",
         R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","avg_frame_rate":"0/0"},)"
         R"({"codec_type":"audio","codec_name":"ac3","avg_frame_rate":"0/0"}]})",
         0, "Other", "audio", "", "ac3"},
        {"every stream without frame rate, no audio", "/m/a.mkv",
         R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","avg_frame_rate":"0/0"}]})", 0,
         "Other", "other", "", ""},
        {"no streams array", "/m/a.mkv", R"({"format":{"codec_type":"audio"},"streams":{}})", -1,
         "", "audio", "", ""},
        {"first video stream without codec name", "/m/a.mkv",
         R"({"streams":[{"codec_type":"video","width":1920,"height":1080},)"
         R"({"codec_type":"video","codec_name":"h264"}]})",
         0, "1080p", "video", "", ""},
        {"array instead of an object", "/m/a.mkv", R"([{"codec_type":"video"}])", 0, "Other",
         "other", "", ""},
    };
    for (const Case& c : cases) {
        const Json record = derive(c.path, c.probe);
        EXPECT_EQ(record["videoStreamIndex"], c.stream_index) << c.name;
        EXPECT_EQ(record["video_resolution"], c.resolution) << c.name;
        EXPECT_EQ(record["fileMedium"], c.medium) << c.name;
        EXPECT_EQ(record["video_codec_name"], c.video_codec) << c.name;
        EXPECT_EQ(record["audio_codec_name"], c.audio_codec) << c.name;
    }
}

// The medium search reaches the exiftool metadata as well: an audio codec_type there makes the
// file audio with no stream at all, and the audio codec name stays empty.
TEST(DerivedProperties, MediumLooksAtTheWholeRecord) {
    const Json record = derive("/m/a.mkv", R"({"streams":[]})", true,
                               Json::parse(R"({"x":{"codec_type":"audio"}})"));
    EXPECT_EQ(record["fileMedium"], "audio");
    EXPECT_EQ(record["audio_codec_name"], "");
}

TEST(DerivedProperties, DurationAndBitRateAreLeadingIntegers) {
    struct Case {
        const char* format;
        int64_t duration;
        int64_t bit_rate;
    };
    // Values are cut to their leading integer: 5.016000 gives 5, 128000.9 gives 128000, 1200 kb/s
    // gives 1200, leading space is skipped and a minus sign kept. Text without digits, a lone plus
    // sign, a number too large for 64 bits, or a format that is not an object give 0.
    const Case cases[] = {
        {R"({"duration":"5.016000","bit_rate":128000.9})", 5, 128000},
        {R"({"duration":"0.9","bit_rate":"1200 kb/s"})", 0, 1200},
        {R"({"duration":"N/A","bit_rate":"-"})", 0, 0},
        {R"({"duration":" 12s","bit_rate":-3})", 12, -3},
        {R"({"duration":"-3"})", -3, 0},
        {R"({"duration":"+"})", 0, 0},
        {R"({"duration":"99999999999999999999"})", 0, 0},
        {R"("text")", 0, 0},
    };
    for (const Case& c : cases) {
        const Json record =
            derive("/m/a.mkv", std::string(R"({"streams":[],"format":)") + c.format + "}");
        EXPECT_EQ(record["duration"], c.duration) << c.format;
        // Duration is stored as an integer even when the source text has a fraction.
        EXPECT_TRUE(record["duration"].is_number_integer()) << c.format;
        EXPECT_EQ(record["bit_rate"], c.bit_rate) << c.format;
    }
}

TEST(DerivedProperties, SizesTimesAndKeyOrderOfAReadableFile) {
    test::TempDir dir;
    // A 1 MiB file whose name has two dots: only the last extension is stripped and the container
    // is lowercased.
    const auto file = dir.write_file("Movie.Part1.MKV", std::string(1048576, 'x'));
    const uint64_t before = now_epoch_ms();
    const Json record = derive(file.string(), R"({"streams":[],"format":{"duration":"2.5"}})");
    const uint64_t after = now_epoch_ms();

    EXPECT_EQ(record["_id"], file.string());
    EXPECT_EQ(record["file"], file.string());
    EXPECT_EQ(record["fileNameWithoutExtension"], "Movie.Part1");
    EXPECT_EQ(record["container"], "mkv");
    EXPECT_EQ(record["lastPluginDetails"], "none");
    EXPECT_GE(record["createdAt"].get<uint64_t>(), before);
    EXPECT_LE(record["createdAt"].get<uint64_t>(), after);
    // file_size is the byte count divided by 1048576 and stays a float, dumped as 1.0; oldSize is
    // that divided again by 1024.
    EXPECT_EQ(json_dump_compact(record["file_size"]), "1.0");
    EXPECT_EQ(json_dump_compact(record["oldSize"]), "0.0009765625");

    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    const Json& stat_sync = record["statSync"];
    EXPECT_EQ(json_dump_compact(stat_sync["size"]), "1048576");
    // mtimeMs is whole seconds times 1000 plus the whole milliseconds of the nanoseconds, so 12 s
    // and 345678900 ns give 12345.
    const double mtime_ms = static_cast<double>(st.st_mtim.tv_sec) * 1000 +
                            static_cast<double>(st.st_mtim.tv_nsec / 1000000);
    EXPECT_EQ(stat_sync["mtimeMs"].get<double>(), mtime_ms);
    EXPECT_TRUE(stat_sync["mtimeMs"].is_number_float());
    EXPECT_TRUE(stat_sync["ctimeMs"].is_number_float());
    // Birth (or status-change) time of a file just written: within the test's run.
    EXPECT_GE(stat_sync["ctimeMs"].get<double>(), static_cast<double>(before) - 60000);
    EXPECT_LE(stat_sync["ctimeMs"].get<double>(), static_cast<double>(after));

    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it)
        keys.push_back(it.key());
    // A fully derived record has 32 keys, with videoStreamIndex and duration appended last in that
    // order; the 2.5 second duration is cut to 2.
    ASSERT_EQ(keys.size(), 32u);
    EXPECT_EQ(keys[30], "videoStreamIndex");
    EXPECT_EQ(keys[31], "duration");
    EXPECT_EQ(record["duration"], 2);
}

TEST(DerivedProperties, UnreadableFileGetsZeroSizesAndIntegerZeroTimes) {
    test::TempDir dir;
    const auto not_a_dir = dir.write_file("file", "x");
    const std::string path = (not_a_dir / "a.mkv").string();  // ENOTDIR
    const Json record = derive(path, R"({"streams":[]})");
    // When stat fails, the sizes stay floats at 0.0 and statSync holds only integer zero times,
    // without a size.
    EXPECT_EQ(json_dump_compact(record["file_size"]), "0.0");
    EXPECT_EQ(json_dump_compact(record["oldSize"]), "0.0");
    EXPECT_EQ(json_dump_compact(record["statSync"]), R"({"mtimeMs":0,"ctimeMs":0})");
}

TEST(DerivedProperties, FfprobeFailureBranchAppendsScanLog) {
    // In the failure branch the container still comes from the lowercased extension, ffProbeData
    // is empty, bit_rate 0, index -1, resolution empty, no duration is added, and the fixed
    // 125-character scan log becomes the last key.
    const Json record = derive("/m/missing/Clip.TS", "{}", false);
    EXPECT_EQ(record["container"], "ts");
    EXPECT_EQ(record["ffProbeData"], Json::object());
    EXPECT_EQ(record["bit_rate"], 0);
    EXPECT_EQ(record["videoStreamIndex"], -1);
    EXPECT_EQ(record["video_resolution"], "");
    EXPECT_FALSE(record.contains("duration"));
    EXPECT_EQ(record.back(), kFfprobeFailedScanLog);
    EXPECT_EQ(std::string(kFfprobeFailedScanLog).size(), 125u);
    EXPECT_EQ(std::prev(record.end()).key(), "scanLog");
    EXPECT_EQ(record["fileMedium"], "other");
}

// Reads the log file and keeps each line's text after the first " - ", dropping whatever the
// logger writes before it.
std::vector<std::string> log_messages(const std::string& path) {
    std::vector<std::string> messages;
    std::istringstream in(test::read_file(path));
    std::string line;
    while (std::getline(in, line))
        messages.push_back(line.substr(line.find(" - ") + 3));
    return messages;
}

TEST(DerivedProperties, VerboseLinesOnlyWhenAsked) {
    test::TempDir dir;
    const std::string log = (dir.path() / "scan.log").string();
    const Logger logger = new_logger_env_only(log);
    // The second settings field turns the verbose lines on; the third is left false throughout.
    ScanSettings verbose{default_res_boundaries(), true, false};
    derive("/m/a.mkv", R"({"streams":[{"codec_type":"video"}]})", true, Json::object(), verbose,
           logger);
    derive("/m/b.flac", R"({"streams":[{"codec_type":"audio"}]})", true, Json::object(), verbose,
           logger);
    derive("/m/c.mkv", R"({"streams":[{"codec_type":"video"}]})", true, Json::object(),
           ScanSettings{default_res_boundaries(), false, false}, logger);
    derive("/m/d.mkv", "{}", false, Json::object(), verbose, logger);
    // The video file gets four lines ending with the resolution step, the flac file three with no
    // resolution step, while the non-verbose run and the ffprobe failure write nothing.
    EXPECT_EQ(log_messages(log), (std::vector<std::string>{
                                     "verbose:Beginning extractData on:\"/m/a.mkv\"",
                                     "verbose:Tagging ffprobe data:\"/m/a.mkv\"",
                                     "verbose:Tagging size data:\"/m/a.mkv\"",
                                     "verbose:Tagging video res:\"/m/a.mkv\"",
                                     "verbose:Beginning extractData on:\"/m/b.flac\"",
                                     "verbose:Tagging ffprobe data:\"/m/b.flac\"",
                                     "verbose:Tagging size data:\"/m/b.flac\"",
                                 }));
}

// Real media made with ffmpeg, probed with the real ffprobe.
class DerivedPropertiesOnRealFiles : public ::testing::Test {
  protected:
    // The ffprobe path goes in through the vornuConfig variable, which the guard restores after
    // the case; the logger writes to a file in the temp folder.
    void SetUp() override {
        Json config = Json::object();
        config["ffprobePath"] = "/usr/bin/ffprobe";
        env.set("vornuConfig", json_dump_compact(config));
        context.logger = new_logger_env_only((dir.path() / "scan.log").string());
    }

    // Runs ffmpeg without reading standard input, logging only errors and overwriting, with the
    // caller's inputs and options and the output path last; a failed run or nonzero exit fails the
    // case, but the path is still returned.
    std::string make(const std::string& name, std::vector<std::string> args) {
        const std::string out = (dir.path() / name).string();
        SpawnOptions options;
        options.program = "/usr/bin/ffmpeg";
        options.args = {"-nostdin", "-v", "error", "-y"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.args.push_back(out);
        auto run = run_captured(options, std::chrono::seconds(120));
        EXPECT_TRUE(run.ok() && run->status.success())
            << name << ": " << (run ? run->err : run.error());
        return out;
    }

    // Runs the real ffprobe and records its result as the scan driver does, then derives with
    // settings built from empty JSON objects.
    Json scan(const std::string& path) {
        Json record = build_file_object("lib1", "fp1");
        ScanToolResults results = new_scan_tool_results();
        record_ffprobe_result(record, results, run_ffprobe(path, false, context), context.logger);
        derive_file_properties(record, path, std::move(results),
                               scan_settings_from_json(Json::object(), Json::object()),
                               context.logger);
        return record;
    }

    test::TempDir dir;
    test::EnvGuard env;
    ScanContext context;
};

TEST_F(DerivedPropertiesOnRealFiles, SlowGeneratedMediaGetTheirProperties) {
    dir.write_file("sub.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    const std::string srt = (dir.path() / "sub.srt").string();
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
    const auto video = [](const char* size) {
        return std::vector<std::string>{"-f", "lavfi", "-i",
                                        std::string("testsrc2=rate=25:duration=1:size=") + size};
    };
    const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // A single 64x64 frame to attach as cover art to the mp3.
    const std::string cover = make("cover.png", join({video("64x64"), {"-frames:v", "1"}}));

    struct Case {
        std::string path;
        std::string container;
        int64_t stream_index;
        std::string resolution;
        std::string medium;
        std::string video_codec;
        std::string audio_codec;
    };
    // Show.MP4 maps audio before video, so its video index is 1; the portrait 360x640 frame
    // classes as 480p and 720x576 as 576p; the flac has no video, giving -1 and an empty
    // resolution; the mp3 carries the PNG as an attached picture at index 1, classed Other with
    // medium audio.
    const Case cases[] = {
        {make("Film.1080p.mkv", join({video("1920x1080"),
                                      tone,
                                      {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}})),
         "mkv", 0, "1080p", "video", "h264", "aac"},
        {make("Show.MP4", join({video("1280x720"),
                                tone,
                                {"-i", srt, "-map", "1:a", "-map", "0:v", "-map", "2:s", "-c:v",
                                 "libx265", "-preset", "ultrafast", "-x265-params",
                                 "log-level=error", "-c:a", "aac", "-c:s", "mov_text"}})),
         "mp4", 1, "720p", "video", "hevc", "aac"},
        {make("portrait.webm", join({video("360x640"),
                                     tone,
                                     {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used",
                                      "8", "-c:a", "libopus"}})),
         "webm", 0, "480p", "video", "vp9", "opus"},
        {make("broadcast.ts",
              join({video("720x576"), tone, {"-c:v", "mpeg2video", "-c:a", "mp2"}})),
         "ts", 0, "576p", "video", "mpeg2video", "mp2"},
        {make("tone.flac", join({tone, {"-c:a", "flac"}})), "flac", -1, "", "audio", "", "flac"},
        {make("song.mp3",
              join({tone,
                    {"-i", cover, "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "png",
                     "-disposition:v", "attached_pic", "-id3v2_version", "3"}})),
         "mp3", 1, "Other", "audio", "", "mp3"},
    };
    for (const Case& c : cases) {
        const Json record = scan(c.path);
        const std::string name = std::filesystem::path(c.path).filename().string();
        EXPECT_EQ(get_scanner_read(record, "ffProbeRead"), "success") << name;
        EXPECT_EQ(record["container"], c.container) << name;
        EXPECT_EQ(record["videoStreamIndex"], c.stream_index) << name;
        EXPECT_EQ(record["video_resolution"], c.resolution) << name;
        EXPECT_EQ(record["fileMedium"], c.medium) << name;
        EXPECT_EQ(record["video_codec_name"], c.video_codec) << name;
        EXPECT_EQ(record["audio_codec_name"], c.audio_codec) << name;
        // Each input lasts one second, so every duration cuts to 1 and that key stays last.
        EXPECT_EQ(record["duration"], 1) << name;
        EXPECT_EQ(std::prev(record.end()).key(), "duration") << name;
        EXPECT_EQ(record.size(), 32u) << name;
        const auto bytes = std::filesystem::file_size(c.path);
        EXPECT_EQ(record["file_size"].get<double>(), static_cast<double>(bytes) / 1048576) << name;
        EXPECT_TRUE(record["file_size"].is_number_float()) << name;
        EXPECT_EQ(record["oldSize"].get<double>(), record["file_size"].get<double>() / 1024)
            << name;
        EXPECT_EQ(record["statSync"]["size"], bytes) << name;
        EXPECT_TRUE(record["statSync"]["mtimeMs"].is_number_float()) << name;
        // The real probes report a positive bit rate for each of these files.
        EXPECT_GT(record["bit_rate"].get<int64_t>(), 0) << name;
        // The probe data kept in the record has each stream's extradata removed.
        for (const Json& stream : record["ffProbeData"]["streams"]) {
            EXPECT_FALSE(stream.contains("extradata")) << name;
        }
    }
}

TEST_F(DerivedPropertiesOnRealFiles, UnprobeableFilesCarryScanLogLast) {
    const std::string text_file = dir.write_file("notes.mkv", "just some text\n").string();
    const std::string missing = (dir.path() / "gone.mkv").string();
    // A text file ffprobe cannot parse and a missing path fail alike, with the path and the empty
    // result quoted in the read text, and both still get all 32 keys with scanLog last.
    for (const std::string& path : {text_file, missing}) {
        const Json record = scan(path);
        EXPECT_EQ(
            get_scanner_read(record, "ffProbeRead"),
            scanner_read_failure_text("FFprobe was unable to extract any data from this file: \"" +
                                      path + "\" as the FFprobe result is {}"))
            << path;
        EXPECT_EQ(record["container"], "mkv");
        EXPECT_EQ(record["ffProbeData"], Json::object());
        EXPECT_EQ(record["fileMedium"], "other");
        EXPECT_EQ(record["videoStreamIndex"], -1);
        EXPECT_EQ(std::prev(record.end()).key(), "scanLog");
        EXPECT_EQ(record.size(), 32u);
    }
    // They differ only in stat data: the text file keeps its 15 bytes, the missing one gets
    // integer zero times and a 0.0 size.
    const Json text_record = scan(text_file);
    EXPECT_EQ(text_record["statSync"]["size"], 15);
    EXPECT_EQ(text_record["file_size"].get<double>(), 15.0 / 1048576);
    const Json missing_record = scan(missing);
    EXPECT_EQ(json_dump_compact(missing_record["statSync"]), R"({"mtimeMs":0,"ctimeMs":0})");
    EXPECT_EQ(json_dump_compact(missing_record["file_size"]), "0.0");
}

}  // namespace
}  // namespace vornu
