/*
 * Tests scan_file from end to end. It builds a file record, runs the ffprobe, exiftool, MediaInfo
 * and closed-caption reads that the scan types enable, and fills in derived fields. The inputs are
 * the bundled clip, files made with ffmpeg, scripted tools and a recording runner. The tests check
 * key order, each read's status text, log lines, the tool calls made, and that no tracked process
 * or descendant is left after a scan. Tool paths reach the scan through the vornuConfig variable
 * written by set_tool_paths, so any change to them must come before the scan. One test checks that
 * running the reads side by side or one after another gives the same record, including under
 * faults.
 */
#include "core/file_scanner/scan_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/file_scanner/file_object.h"
#include "core/file_scanner/scan_settings.h"
#include "core/file_scanner/scanner_tool_runner.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/process/child_process.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/records.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using test::all_scans;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kClip = std::string(VORNU_APP_DIR) + "/assets/app/testfiles/h264-CC.mkv";

// Returns keys in iteration order; the key-order tests compare these lists against keys_with.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// A fresh record's keys, then the ones a scan appends.
std::vector<std::string> keys_with(std::vector<std::string> appended) {
    // For example, keys_with({"duration"}) is a blank record's keys followed by duration, the
    // shape of a scan whose ffprobe read succeeded. A failed ffprobe read ends with scanLog
    // instead.
    std::vector<std::string> keys = keys_of(build_file_object("", ""));
    keys.insert(keys.end(), appended.begin(), appended.end());
    return keys;
}

// Self-test settings with verbose logging on or off; only verbose scans write the
// "verbose:Running" lines.
ScanSettings settings(bool verbose) {
    ScanSettings out = scan_settings_for_self_test();
    out.verboseLogs = verbose;
    return out;
}

class ScanFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The staged tree's runner scripts; ffprobe from PATH; ccextractor a
        // stand-in that finds captions in an existing file.
        context.paths.appRootDir = VORNU_APP_DIR;
        context.paths.runtimeExePath = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
        context.logger = log.logger();
        // The ccextractor script answers a version call. On a scan call it exits 10 unless its
        // fifth argument is an existing file; in the call "--debug --stdout --endat 01:00 <path>",
        // that fifth argument is the path. Otherwise it writes a caption line to stderr.
        ccextractor =
            tools.write("CCExtractor 0.96\n",
                        "[ -f \"$5\" ] || exit 10\nprintf 'Caption block\\n' >&2; pause 5");
        set_tool_paths("", ccextractor);
    }
    void set_tool_paths(const std::string& ffprobe, const std::string& cc) {
        Json config = Json::object();
        // An empty ffprobe argument leaves ffprobePath out of the config entirely, rather than
        // writing an empty string.
        if (!ffprobe.empty()) config["ffprobePath"] = ffprobe;
        config["ccextractorPath"] = cc;
        env.set("vornuConfig", json_dump_compact(config));
    }
    // Returns the log lines that start with the prefix; rfind at position 0 can only match at the
    // start.
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : log.lines()) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }

    test::TempDir dir;
    test::StandInTools tools;
    test::EnvGuard env;
    test::LogCapture log;
    ScanContext context;
    std::string ccextractor;
};

// With every scan enabled and verbose logs, all four reads succeed, and duration is the only key
// added after a blank record's keys. FFprobe is announced at INFO and the other three reads on
// verbose lines, in order. ccextractor is called once for its version and once on the clip.
TEST_F(ScanFileTest, FullScanOfTheTestClipIsCompleteInKeyOrder) {
    const Json record = scan_file(kClip, "lib1", "fp1", settings(true), all_scans(), context);
    EXPECT_EQ(keys_of(record), keys_with({"duration"}));
    EXPECT_EQ(record["scannerReads"],
              Json::parse(R"({"ffProbeRead":"success","exiftoolRead":"success",)"
                          R"("mediaInfoRead":"success","closedCaptionRead":"success"})"));
    EXPECT_EQ(record["_id"], kClip);
    EXPECT_EQ(record["file"], kClip);
    EXPECT_EQ(record["DB"], "lib1");
    EXPECT_EQ(record["footprintId"], "fp1");
    EXPECT_EQ(record["fileNameWithoutExtension"], "h264-CC");
    EXPECT_EQ(record["container"], "mkv");
    EXPECT_EQ(record["ffProbeData"]["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(record["meta"]["ImageSize"], "1920x1080");
    EXPECT_EQ(record["mediaInfo"]["track"][0]["Format"], "Matroska");
    EXPECT_EQ(record["hasClosedCaptions"], true);
    EXPECT_EQ(record["video_resolution"], "1080p");
    EXPECT_EQ(record["videoStreamIndex"], 0);
    EXPECT_EQ(record["fileMedium"], "video");
    EXPECT_EQ(record["video_codec_name"], "h264");
    EXPECT_EQ(record["audio_codec_name"], "aac");
    EXPECT_EQ(record["lastPluginDetails"], "none");
    // The reads in their order, each announced when verbose.
    EXPECT_EQ(lines_starting("INFO Running"),
              std::vector<std::string>{"INFO Running FFprobe on file \"" + kClip + "\""});
    EXPECT_EQ(lines_starting("INFO verbose:Running"),
              (std::vector<std::string>{"INFO verbose:Running exiftool on file",
                                        "INFO verbose:Running mediaInfo on file",
                                        "INFO verbose:Running ccextractor on file"}));
    EXPECT_EQ(tools.calls(),
              (std::vector<std::string>{"--version", "--debug --stdout --endat 01:00 " + kClip}));
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

// A one-second AAC tone made by ffmpeg is scanned with no optional scan types and quiet logs. The
// three optional reads report "not enabled" and their data stays empty, while ffprobe still
// succeeds and classifies the file as audio with no video resolution. ccextractor is never called.
TEST_F(ScanFileTest, GeneratedAudioFileWithoutOptionalScans) {
    const std::string audio = (dir.path() / "tone.m4a").string();
    auto made = run_captured({.program = "ffmpeg",
                              .args = {"-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=1", "-c:a", "aac", audio}});
    ASSERT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error());

    const Json record = scan_file(audio, "", "", settings(false), IscanTypes{}, context);
    EXPECT_EQ(keys_of(record), keys_with({"duration"}));
    EXPECT_EQ(get_scanner_read(record, "ffProbeRead"), "success");
    for (const char* read : {"exiftoolRead", "mediaInfoRead", "closedCaptionRead"}) {
        EXPECT_EQ(get_scanner_read(record, read), "not enabled") << read;
    }
    EXPECT_EQ(record["meta"], Json::object());
    EXPECT_EQ(record["mediaInfo"], Json::object());
    EXPECT_EQ(record["hasClosedCaptions"], false);
    EXPECT_EQ(record["container"], "m4a");
    EXPECT_EQ(record["fileMedium"], "audio");
    EXPECT_EQ(record["audio_codec_name"], "aac");
    EXPECT_EQ(record["video_resolution"], "");
    EXPECT_TRUE(tools.calls().empty());
    // Not verbose: the scan writes no line of its own.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ScanFileTest, SlowFullScansOfGeneratedFilesAreCompleteInKeyOrder) {
    // Every read on files made here: a video with sound, a song with cover
    // art, and text that only pretends to be a Matroska file.
    const auto make = [&](const std::string& name, std::vector<std::string> args) {
        const std::string out = (dir.path() / name).string();
        std::vector<std::string> all = {"-nostdin", "-v", "error", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(out);
        auto made = run_captured({.program = "ffmpeg", .args = all}, 120s);
        EXPECT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error());
        return out;
    };
    const std::string film =
        make("Film.mkv", {"-f", "lavfi", "-i", "testsrc2=rate=25:duration=1:size=1280x720", "-f",
                          "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v", "libx264",
                          "-preset", "ultrafast", "-c:a", "aac"});
    const std::string song = make(
        "song.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame"});
    const std::string text = dir.write_file("notes.mkv", "just some text\n").string();

    struct Case {
        std::string path;
        std::string last_key;
        std::string ffprobe_read;
        std::string medium;
        std::string image_size;
        std::string media_info_format;
    };
    // The text file makes ffprobe print an empty object, so that read fails, its record ends with
    // scanLog instead of duration, and its medium is "other". Exiftool, MediaInfo and the caption
    // read still report success on it.
    const Case cases[] = {
        {film, "duration", "success", "video", "1280x720", "Matroska"},
        {song, "duration", "success", "audio", "", "MPEG Audio"},
        {text, "scanLog",
         scanner_read_failure_text("FFprobe was unable to extract any data from this file: \"" +
                                   text + "\" as the FFprobe result is {}"),
         "other", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Json record = scan_file(c.path, "lib1", "fp1", settings(false), all_scans(), context);
        EXPECT_EQ(keys_of(record), keys_with({c.last_key}));
        EXPECT_EQ(get_scanner_read(record, "ffProbeRead"), c.ffprobe_read);
        for (const char* read : {"exiftoolRead", "mediaInfoRead", "closedCaptionRead"}) {
            EXPECT_EQ(get_scanner_read(record, read), "success") << read;
        }
        EXPECT_EQ(record["fileMedium"], c.medium);
        // Exiftool reports each file's own name, which shows the meta came from that file.
        EXPECT_EQ(record["meta"]["FileName"], fs::path(c.path).filename().string());
        if (!c.image_size.empty()) {
            EXPECT_EQ(record["meta"]["ImageSize"], c.image_size);
        }
        if (!c.media_info_format.empty()) {
            EXPECT_EQ(record["mediaInfo"]["track"][0]["Format"], c.media_info_format);
        }
        // The stand-in finds captions in any file that exists.
        EXPECT_EQ(record["hasClosedCaptions"], true);
    }
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

// A path of this shape is not probed at all. No tool, runner or ffprobe runs, even with every scan
// enabled and verbose logs. Each read reports "not enabled", no Running line is written, and only
// file facts such as the container and stat times are filled.
TEST_F(ScanFileTest, AutomationDummyFileStartsNoTool) {
    test::write_recording_scanner_runner(dir.path());
    context.paths.appRootDir = dir.path();
    context.paths.runtimeExePath.clear();
    // ffprobe is a failing script and the runner records its calls, so any attempt to start either
    // would show up.
    set_tool_paths(tools.write_tool("ffprobe", "exit 1"), ccextractor);
    const std::string dummy =
        dir.write_file("media/.vornu/automation-a1-b2.txt", "placeholder").string();

    const Json record = scan_file(dummy, "", "", settings(true), all_scans(), context);
    EXPECT_TRUE(tools.calls("ffprobe").empty());
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_TRUE(test::recorded_runner_calls(dir.path()).empty());
    EXPECT_EQ(keys_of(record), keys_with({"duration"}));
    for (const char* read : {"ffProbeRead", "exiftoolRead", "mediaInfoRead", "closedCaptionRead"}) {
        EXPECT_EQ(get_scanner_read(record, read), "not enabled") << read;
    }
    EXPECT_EQ(record["ffProbeData"], Json::object());
    EXPECT_EQ(record["meta"], Json::object());
    EXPECT_EQ(record["mediaInfo"], Json::object());
    EXPECT_EQ(record["hasClosedCaptions"], false);
    EXPECT_EQ(record["container"], "txt");
    EXPECT_GT(record["statSync"]["mtimeMs"].get<double>(), 0.0);
    EXPECT_TRUE(lines_starting("INFO Running").empty());
    EXPECT_TRUE(lines_starting("INFO verbose:Running").empty());
}

TEST_F(ScanFileTest, FailedFfprobeStillFillsMetaWithScanLogLast) {
    // With the ffprobe path naming no program, that read fails with the silent-error message.
    // Exiftool still runs and fills meta, and file facts such as container and size still appear.
    // The record ends with scanLog holding the fixed corrupt-file text, and the WARN is logged
    // exactly once.
    set_tool_paths((dir.path() / "no-ffprobe").string(), ccextractor);
    IscanTypes types;
    types.exifToolScan = true;
    const Json record = scan_file(kClip, "", "", settings(false), types, context);

    const std::string quoted = "\"FFprobe encountered a silent error while extracting data\"";
    // The message is 56 characters; the two quotes make 58.
    EXPECT_EQ(quoted.size(), 58u);
    EXPECT_EQ(get_scanner_read(record, "ffProbeRead"), quoted);
    EXPECT_EQ(get_scanner_read(record, "exiftoolRead"), "success");
    EXPECT_EQ(record["meta"]["ImageSize"], "1920x1080");
    EXPECT_EQ(record["ffProbeData"], Json::object());
    EXPECT_EQ(record["container"], "mkv");
    EXPECT_GT(record["file_size"].get<double>(), 0.0);
    EXPECT_EQ(keys_of(record), keys_with({"scanLog"}));
    EXPECT_EQ(record["scanLog"],
              "FFprobe was unable to extract data from this file. It is likely that the file is "
              "corrupt else FFprobe can't handle this file.");
    EXPECT_EQ(log.count("WARN FFprobe encountered a silent error while extracting data"), 1u);
}

// With an empty path, the exiftool read still sends its request while MediaInfo fails on its own,
// so the runner is called only once.
TEST_F(ScanFileTest, EmptyPathRunsOnlyTheExiftoolRunner) {
    test::write_recording_scanner_runner(dir.path());
    context.paths.appRootDir = dir.path();
    context.paths.runtimeExePath.clear();
    IscanTypes types;
    types.exifToolScan = true;
    types.mediaInfoScan = true;
    const Json record = scan_file("", "", "", settings(false), types, context);
    EXPECT_EQ(test::recorded_runner_calls(dir.path()).size(), 1u);
    EXPECT_EQ(record["_id"], "");
    EXPECT_EQ(record["file"], "");
    EXPECT_EQ(get_scanner_read(record, "exiftoolRead"), "\"stand-in runner\"");
    EXPECT_EQ(get_scanner_read(record, "mediaInfoRead"), "\"No file received!\"");
    // After the ffprobe read's own lines: the two reads' errors.
    auto errors = lines_starting("ERROR");
    // Only the last three ERROR lines are compared, because the ffprobe read logs its own errors
    // before them.
    ASSERT_GE(errors.size(), 3u);
    errors.erase(errors.begin(), errors.end() - 3);
    EXPECT_EQ(errors,
              (std::vector<std::string>{"ERROR stand-in runner", "ERROR Error running MediaInfo 3",
                                        "ERROR No file received!"}));
}

TEST_F(ScanFileTest, RunnerReadsShareOneRequestAndNoRunnerOutlivesTheScan) {
    // Both runner reads go out as one request; mediainfo without a path
    // fails before any runner starts. Nothing the scan started is left.
    test::become_subreaper();
    test::write_recording_scanner_runner(dir.path());
    context.paths.appRootDir = dir.path();
    context.paths.runtimeExePath.clear();
    set_tool_paths(tools.write_tool("ffprobe", "exit 1"), ccextractor);
    const std::string file = (dir.path() / "a.mkv").string();
    // Builds the request text the runner is expected to record; the fourth field is false in every
    // case.
    const auto request = [](const std::string& path, bool exif, bool media) {
        return serialize_scanner_tool_request({path, exif, media, false});
    };
    // Each case expects one request carrying the enabled reads. For the empty path the mediainfo
    // flag drops out, because that read fails before any runner starts.
    const struct {
        std::string path;
        bool exif;
        bool media;
        std::vector<std::string> calls;
    } cases[] = {
        {file, true, true, {request(file, true, true)}},
        {file, false, true, {request(file, false, true)}},
        {file, true, false, {request(file, true, false)}},
        {"", true, true, {request("", true, false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.exif ? " exiftool" : "") + (c.media ? " mediainfo" : ""));
        // The calls file is removed so that each case sees only its own requests.
        fs::remove(dir.path() / "runner-calls");
        IscanTypes types;
        types.exifToolScan = c.exif;
        types.mediaInfoScan = c.media;
        (void)scan_file(c.path, "", "", settings(false), types, context);
        // A runner left behind would end on its closed input, recording an empty request.
        EXPECT_TRUE(test::wait_until_no_descendants(10s));
        EXPECT_TRUE(snapshot_process_tracker().empty());
        EXPECT_EQ(test::recorded_runner_calls(dir.path()), c.calls);
    }
}

// The scan's own time stamp aside, the record as text.
std::string record_text(Json record) {
    // createdAt differs between two scans of the same file, so it is zeroed before dumping.
    record["createdAt"] = 0;
    return record.dump();
}

TEST_F(ScanFileTest, RecordIsTheSameWhetherTheReadsRunSideBySideOrOneAfterAnother) {
    // Scans in both read orders must produce identical text for several scan types, for several
    // files including a missing one, and under each fault. After every pair, no descendant or
    // tracked process may remain.
    test::become_subreaper();
    const std::string audio = (dir.path() / "tone.m4a").string();
    auto made = run_captured({.program = "ffmpeg",
                              .args = {"-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=1", "-c:a", "aac", audio}});
    ASSERT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error());
    const std::string text = dir.write_file("notes.mkv", "just some text\n").string();
    const std::string missing = (dir.path() / "none.mkv").string();

    IscanTypes exif_only;
    exif_only.exifToolScan = true;
    IscanTypes media_only;
    media_only.mediaInfoScan = true;
    const std::pair<const char*, IscanTypes> type_cases[] = {
        {"all", all_scans()}, {"exiftool", exif_only}, {"mediainfo", media_only}};

    // A fault is set up by its arrangement and the limits of the plan.
    test::StandInTools path_tools;
    const std::string plain_path = env_raw("PATH").value_or("/usr/bin:/bin");
    // Scripted exiftool and mediainfo placed in path_tools come ahead of the normal PATH, so they
    // shadow the real tools only while PATH is set to this value.
    const std::string stand_in_path = path_tools.dir().string() + ":" + plain_path;
    const fs::path hung_root = dir.path() / "hung";
    // This runner never exits, since the interval keeps it alive; it is used for the runner
    // timeout.
    dir.write_file("hung/srcug/vask/scanner-tool-runner/run-scanner-tool.js",
                   "setInterval(() => {}, 1000);\n");
    const std::string hung_ffprobe = tools.write_tool("ffprobe", "pause 60");
    struct Fault {
        std::string name;
        std::function<void()> arrange;
        ScanReadPlan plan;
    };
    // Resets PATH, the tool paths and the app root, so each fault starts from the same base and an
    // earlier fault's setup does not carry into the next.
    const auto plain = [&] {
        env.set("PATH", plain_path);
        set_tool_paths("", ccextractor);
        context.paths.appRootDir = VORNU_APP_DIR;
    };
    // Each timeout fault shortens only the limit of the read it hangs, to 1 s, so the test does
    // not wait for the default limits.
    const Fault faults[] = {
        {"exiftool fails",
         [&] {
             plain();
             path_tools.write_tool("exiftool", "printf 'broken\\n' >&2; exit 1");
             env.set("PATH", stand_in_path);
         },
         {}},
        {"mediainfo prints no JSON",
         [&] {
             plain();
             // The broken exiftool from the previous fault is removed, so only mediainfo is faulty
             // here.
             fs::remove(path_tools.dir() / "exiftool");
             path_tools.write_tool("mediainfo", "printf 'not json'");
             env.set("PATH", stand_in_path);
         },
         {}},
        {"ffprobe times out",
         [&] {
             plain();
             set_tool_paths(hung_ffprobe, ccextractor);
         },
         {.ffprobe_limit = 1s}},
        {"runner times out",
         [&] {
             plain();
             context.paths.appRootDir = hung_root;
         },
         {.scanner_tool_limit = 1s}},
    };

    // Scans once in each order with the same plan, compares the records without createdAt, and
    // checks cleanup after both. It returns the side-by-side record so the fault loop can inspect
    // its reads.
    const auto compare = [&](const std::string& path, const IscanTypes& types, ScanReadPlan plan) {
        plan.order = ScanReadOrder::OneAfterAnother;
        const Json one_after_another =
            scan_file(path, "lib1", "fp1", settings(true), types, context, plan);
        plan.order = ScanReadOrder::SideBySide;
        const Json side_by_side =
            scan_file(path, "lib1", "fp1", settings(true), types, context, plan);
        EXPECT_EQ(record_text(side_by_side), record_text(one_after_another));
        EXPECT_TRUE(test::wait_until_no_descendants(10s));
        EXPECT_TRUE(snapshot_process_tracker().empty());
        return side_by_side;
    };
    // A first read may still move a file's access time, which exiftool reports.
    plain();
    for (const std::string& path : {kClip, audio, text}) {
        (void)scan_file(path, "", "", settings(false), all_scans(), context);
    }
    plain();
    for (const auto& [name, types] : type_cases) {
        SCOPED_TRACE(name);
        (void)compare(kClip, types, {});
    }
    for (const std::string& path : {audio, text, missing}) {
        SCOPED_TRACE(path);
        (void)compare(path, all_scans(), {});
    }
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        fault.arrange();
        const Json record = compare(kClip, all_scans(), fault.plan);
        // Each fault shows in its own read only.
        const Json& reads = record["scannerReads"];
        // A runner timeout fails both exiftool and MediaInfo, since they share one runner request,
        // while ffprobe and the caption read are unaffected.
        EXPECT_EQ(reads["ffProbeRead"] == "success", fault.name != "ffprobe times out");
        EXPECT_EQ(reads["exiftoolRead"] == "success",
                  fault.name != "exiftool fails" && fault.name != "runner times out");
        EXPECT_EQ(reads["mediaInfoRead"] == "success",
                  fault.name != "mediainfo prints no JSON" && fault.name != "runner times out");
        EXPECT_EQ(reads["closedCaptionRead"], "success");
    }
}

// Four threads scan the same clip at once using one shared context. Each record must keep its own
// footprintId with every read successful, and the tracker must be empty once all threads have
// joined.
TEST_F(ScanFileTest, FourScansInParallelLeaveNoTrackedProcess) {
    std::vector<Json> records(4);
    std::vector<std::thread> scans;
    for (size_t i = 0; i < records.size(); ++i) {
        // i is captured by value so each thread writes only its own slot. records is sized before
        // any thread starts, so it never reallocates while they write.
        scans.emplace_back([&, i] {
            records[i] =
                scan_file(kClip, "", std::to_string(i), settings(false), all_scans(), context);
        });
    }
    for (auto& scan : scans)
        scan.join();
    EXPECT_TRUE(snapshot_process_tracker().empty());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["footprintId"], std::to_string(i));
        for (const char* read :
             {"ffProbeRead", "exiftoolRead", "mediaInfoRead", "closedCaptionRead"}) {
            EXPECT_EQ(get_scanner_read(records[i], read), "success") << i << " " << read;
        }
        EXPECT_EQ(records[i]["hasClosedCaptions"], true);
    }
}

}  // namespace
}  // namespace vornu
