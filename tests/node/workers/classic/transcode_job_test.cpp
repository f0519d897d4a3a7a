// The transcode job through the worker loop with the real tools, against the
// fake server: a basic-settings library transcodes a generated clip in one
// cycle with ffmpeg or HandBrakeCLI and ends with the rescanned output; the
// items that end early (not required, unsupported tool, failing path
// translators, a flow item without plugins) end the way the server expects. Also the task
// readings that decide the road.
#include "node/workers/classic/transcode_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/sha256.h"
#include "tests/support/flow_rig.h"
#include "tests/support/job_body_rig.h"
#include "tests/support/long_names.h"
#include "tests/support/plugin_app_tree.h"
#include "tests/support/records.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

std::string library_copy(const test::JobBodyRig& rig, const test::ClipSpec& spec) {
    fs::create_directories(rig.dir.path() / "lib");
    const std::string path = rig.dir.str() + "/lib/clip." + spec.container;
    fs::copy_file(test::test_clip(spec), path);
    return path;
}

// The step codes in the order of their first report line.
std::vector<std::string> step_codes(const std::vector<std::string>& lines) {
    std::vector<std::string> codes;
    for (const std::string& line : lines) {
        if (!line.starts_with("[Step ")) continue;
        std::string code = line.substr(6, line.find(']') - 6);
        if (code.find('.') != std::string::npos) continue;
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    }
    return codes;
}

std::string command_output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return text;
    std::array<char, 4096> buffer{};
    size_t read = 0;
    while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        text.append(buffer.data(), read);
    ::pclose(pipe);
    return text;
}

const Json BASIC_VIDEO = {{"decisionMaker", {{"settingsVideo", true}}}};

TEST(TranscodeJob, BasicSettingsTranscodeAClipInOneCycle) {
    struct Case {
        const char* name;
        test::ClipSpec clip;
        Json settings;
        bool runMkvpropedit;
    };
    const Case cases[] = {
        {"ffmpeg",
         {.size = test::ClipSize::P1080, .seconds = 1},
         {{"ffmpeg", true},
          {"preset", "-y<io>-map 0 -c:v libx264 -preset ultrafast -threads 2 -c:a copy"},
          {"container", ".mkv"}},
         true},
        {"HandBrakeCLI",
         {.size = test::ClipSize::P480, .seconds = 1},
         {{"handbrake", true},
          {"preset", "-e x264 --encoder-preset ultrafast -q 35 -E copy -x threads=2"},
          {"container", ".mkv"}},
         false},
    };
    for (const Case& c : cases) {
        test::JobBodyRig rig;
        const std::string clip = library_copy(rig, c.clip);
        const std::string digest = *sha256_file_hex(clip);
        Json settings = BASIC_VIDEO;
        for (auto& [key, value] : c.settings.items())
            settings[key] = value;
        const Json end_state = rig.run_task(
            "transcodecpu",
            test::rig_task(rig, clip, settings, {{"runMkvpropedit", c.runMkvpropedit}}));

        const Json end = rig.item_end();
        ASSERT_TRUE(end.is_object()) << c.name << ": " << end_state;
        EXPECT_EQ(end["status"], "transcodeSuccess") << c.name << ": " << end["stagedLog"];
        const std::string output = end["lastCompletedCacheFile"].value("file", "");
        EXPECT_TRUE(output.starts_with(rig.dir.str() + "/cache/vornu-workDir2-j1/clip-")) << output;
        EXPECT_TRUE(output.ends_with(".mkv")) << output;
        EXPECT_TRUE(fs::is_regular_file(output)) << c.name;
        // Statistics tags asked for are written into the scanned library file
        // too; without them the library file stays byte for byte.
        if (!c.runMkvpropedit) {
            EXPECT_EQ(*sha256_file_hex(clip), digest) << c.name;
        }
        EXPECT_EQ(rig.verdicts(1), std::vector<std::string>{"tSuc"}) << c.name;
        const auto stats = rig.crud_requests("LibrarySettingsJSONDB", "incdec");
        ASSERT_EQ(stats.size(), 1u);
        EXPECT_EQ(stats[0]["obj"], (Json{{"key", "totalTranscodeCount"}, {"inc", 1.0}}));

        const auto lines = rig.report_lines("[Step W10] Worker processing end");
        EXPECT_EQ(step_codes(lines), (std::vector<std::string>{"N01", "W01", "W02", "W03", "W04",
                                                               "W05", "W06", "W08", "W10"}))
            << c.name;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Transcodes during this job so far: 1"),
                  lines.end());
        if (c.runMkvpropedit) {
            const std::string tags =
                command_output("ffprobe -v error -show_streams '" + output + "' 2>&1");
            EXPECT_NE(tags.find("_STATISTICS_WRITING_APP"), std::string::npos) << tags;
        }
    }
}

TEST(TranscodeJob, ItemsThatEndBeforeAnyToolRuns) {
    const Json h264_done = {
        {"decisionMaker",
         {{"settingsVideo", true},
          {"video_codec_names_exclude", Json::array({{{"checked", true}, {"codec", "h264"}}})}}},
        {"ffmpeg", true},
        {"preset", "-y<io>-c copy"},
        {"container", ".mkv"}};
    struct Case {
        const char* name;
        Json settings;
        Json extra;  // task keys
        bool logNotRequired;
        std::string status;  // empty: no item end
        std::vector<std::string> verdicts;
        std::string stagedLog;  // a prefix; without an item end, the worker's failure
    };
    const Case cases[] = {
        {"not required, verdict not asked for",
         h264_done,
         Json::object(),
         false,
         "wontProcess",
         {},
         ""},
        {"not required, verdict asked for",
         h264_done,
         Json::object(),
         true,
         "wontProcess",
         {"tNq"},
         ""},
        // The flow loads and is stored with the item; a flow without
        // plugins ends in its first turn, with no verdict for an automation.
        {"an automation's flow",
         BASIC_VIDEO,
         Json::object(),
         false,
         "transcodeError",
         {},
         "No plugins or edges for library selected flowId:abc. You can see the flowId in the URL "
         "bar when browsing flows\n"},
        {"an unsupported tool",
         BASIC_VIDEO,
         Json::object(),
         false,
         "",
         {},
         "Unsupported transcode CLI mode: "},
    };
    for (const Case& c : cases) {
        test::JobBodyRig rig;
        const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
        Json task = test::rig_task(rig, clip, c.settings, c.extra);
        if (std::string(c.name) == "an automation's flow") {
            task["outObj"]["originalLibraryFile"]["automation"] = {{"flowId", " abc "}};
            // A flow without plugins loads without a runner and ends its first turn.
            rig.server.set_reply_for_member(
                "POST", "/api/v2/cruddb", "/data/collection", "FlowsJSONDB",
                {{"status", 200},
                 {"body",
                  {{"_id", "abc"}, {"flowPlugins", Json::array()}, {"flowEdges", Json::array()}}}});
            rig.server.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection",
                                            "VariablesJSONDB",
                                            {{"status", 200}, {"body", Json::array()}});
        }
        const Json end_state = rig.run_task("transcodecpu", task, c.logNotRequired);
        const Json end = rig.item_end();
        if (c.status.empty()) {
            EXPECT_TRUE(end.is_null()) << c.name;
            EXPECT_EQ(end_state["status"], "Error") << c.name;
            EXPECT_EQ(rig.log.count("ERROR Worker w1 failed: " + c.stagedLog), 1u) << c.name;
            continue;
        }
        ASSERT_TRUE(end.is_object()) << c.name;
        EXPECT_EQ(end["status"], c.status) << c.name;
        EXPECT_TRUE(end["stagedLog"].get<std::string>().starts_with(c.stagedLog))
            << c.name << ": " << end["stagedLog"];
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(rig.verdicts(c.verdicts.size()), c.verdicts) << c.name;
    }
}

TEST(TranscodeJob, PathTranslatorsThatFailTheirTestEndTheItemUntranslated) {
    test::JobBodyRig rig;
    const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
    // Two server folders on one node folder: the way back changes one of the
    // file id and the cache, whichever it picks.
    rig.config.pathTranslators =
        test::translators({{"/srv/a", rig.dir.str() + "/lib"}, {"/srv/b", rig.dir.str() + "/lib"}});
    Json task = test::rig_task(rig, clip, BASIC_VIDEO);
    task["librarySettings"]["cache"] = "/srv/a/cache";
    task["outObj"]["originalLibraryFile"] = {
        {"_id", "/srv/b/clip.mkv"}, {"file", "/srv/b/clip.mkv"}, {"DB", "lib1"}};
    rig.run_task("transcodecpu", task);
    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeError");
    EXPECT_EQ(end["_id"], "/srv/b/clip.mkv");
}

TEST(TranscodeJob, AStopDuringTheRunCancelsTheItemAndLeavesNothingRunning) {
    test::JobBodyRig rig;
    const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 10});
    const std::string digest = *sha256_file_hex(clip);
    Json settings = BASIC_VIDEO;
    // Real time input: the run lasts about as long as the clip.
    settings["ffmpeg"] = true;
    settings["preset"] = "-re<io>-map 0 -c:v libx264 -preset ultrafast -threads 1 -c:a copy";
    settings["container"] = ".mkv";
    std::thread stop = rig.stop_on_line("Subworker:Running CLI", "user");
    const Json end_state = rig.run_task("transcodecpu", test::rig_task(rig, clip, settings));
    stop.join();

    EXPECT_EQ(end_state["status"], "Cancelled");
    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeCancelled");
    EXPECT_TRUE(end["stagedLog"].get<std::string>().starts_with(CANCEL_REASON_USER))
        << end["stagedLog"];
    EXPECT_TRUE(test::processes_mentioning(rig.dir.str()).empty());
    EXPECT_EQ(*sha256_file_hex(clip), digest);
    // The partial output went; only the work folder stays.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(rig.dir.path() / "cache/vornu-workDir2-j1"))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size();
}

// A cancel stored while one of the item's requests waits out its pause
// after a 500: the request went on being retried for ever and the cancel
// never took effect. It is abandoned there, and the item's end, which a 500
// of its own does not stop, says cancelled.
TEST(TranscodeJob, ACancelDuringTheRetryPauseAfterA500WasRetriedForEver) {
    struct Case {
        const char* name;
        const char* path;
        const char* collection;  // "": every request to the path
        Json settings;
        Json automation;
    };
    Json plugin_stack = BASIC_VIDEO;
    plugin_stack["decisionMaker"]["settingsPlugin"] = true;
    plugin_stack["pluginIDs"] = Json::array({{{"_id", "p1"}, {"checked", true}, {"priority", 0}}});
    const Case cases[] = {
        {"the scan's settings read", "/api/v2/cruddb", "SettingsGlobalJSONDB", BASIC_VIDEO,
         nullptr},
        {"a plugin's read", "/api/v2/read-plugin", "", plugin_stack, nullptr},
        {"the flow's read", "/api/v2/cruddb", "FlowsJSONDB", BASIC_VIDEO, {{"flowId", "abc"}}},
    };
    const Json failure = {{"status", 500}, {"body", "busy"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::JobBodyRig rig;
        const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
        Json task = test::rig_task(rig, clip, c.settings);
        if (!c.automation.is_null())
            task["outObj"]["originalLibraryFile"]["automation"] = c.automation;
        const auto answer = [&](const Json& reply) {
            if (*c.collection == '\0')
                rig.server.set_reply("POST", c.path, reply);
            else
                rig.server.set_reply_for_member("POST", c.path, "/data/collection", c.collection,
                                                reply);
        };
        answer(failure);
        rig.server.queue_replies("POST", "/api/v2/item-proc-end", {failure});
        rig.cancel_in_retry_pauses([&] { answer({{"status", 200}, {"body", Json::object()}}); });
        const Json end_state = rig.run_task("transcodecpu", task);

        size_t attempts = 0;
        size_t ends = 0;
        // Nothing is read, written or scanned for the give-up reply: only
        // report lines and the end follow it.
        std::vector<std::string> after;
        test::wait_until_job_reports_sent();
        for (const Json& record : rig.server.requests()) {
            const Json body = Json::parse(record["body"].get<std::string>(), nullptr, false);
            const Json::json_pointer pointer("/data/collection");
            const std::string collection = body.contains(pointer) && body.at(pointer).is_string()
                                               ? body.at(pointer).get<std::string>()
                                               : "";
            const std::string path = record["path"];
            const bool target =
                path == c.path && (*c.collection == '\0' || collection == c.collection);
            attempts += target;
            ends += path == "/api/v2/item-proc-end";
            if (attempts > 0 && !target && path != "/api/v2/item-proc-end" &&
                path != "/api/v2/log-job-report")
                after.push_back(path + " " + collection);
        }
        EXPECT_EQ(attempts, 1u);
        EXPECT_EQ(ends, 2u);
        EXPECT_TRUE(after.empty()) << after.front();
        EXPECT_TRUE(rig.ended_cancelled_by_user(end_state, "transcodeCancelled"));
    }
}

// A library whose plugin stack is the test plugin vornuTestCycles with
// these inputs; the classic plugins run through the real runner.
Json cycles_stack(Json inputs) {
    return {{"decisionMaker", {{"settingsPlugin", true}}},
            {"pluginIDs", Json::array({{{"_id", "lib-cycles"},
                                        {"id", "vornuTestCycles"},
                                        {"source", "Local"},
                                        {"checked", true},
                                        {"InputsDB", std::move(inputs)}}})}};
}

// The quoted path of each "Scanning new file: " line: the output of each cycle.
std::vector<std::string> cycle_outputs(const std::vector<std::string>& lines) {
    static const std::string prefix = "Scanning new file: \"";
    std::vector<std::string> outputs;
    for (const std::string& line : lines)
        if (line.starts_with(prefix))
            outputs.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    return outputs;
}

// Each transcode of a plugin-stack library runs the plugins again on the new
// cache file, which replaces the one before it; the job ends once they ask
// for nothing more. Only this job's superseded cache files are deleted.
TEST(TranscodeJobPluginStack, CyclesRunUntilThePluginsAreDone) {
    for (const int transcodes : {1, 2}) {
        SCOPED_TRACE(transcodes);
        test::JobBodyRig rig;
        rig.use_plugin_runner();
        const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
        const std::string digest = *sha256_file_hex(clip);
        rig.run_task("transcodecpu",
                     test::rig_task(rig, clip, cycles_stack({{"cycles", transcodes}})));

        const Json end = rig.item_end();
        ASSERT_TRUE(end.is_object());
        EXPECT_EQ(end["status"], "transcodeSuccess") << end["stagedLog"];
        const auto lines = rig.report_lines("Transcoding successful. Finished job.");
        const auto outputs = cycle_outputs(lines);
        ASSERT_EQ(outputs.size(), static_cast<size_t>(transcodes));
        EXPECT_EQ(end["lastCompletedCacheFile"].value("file", ""), outputs.back());
        EXPECT_TRUE(fs::is_regular_file(outputs.back()));
        for (size_t i = 0; i + 1 < outputs.size(); ++i)
            EXPECT_FALSE(fs::exists(outputs[i])) << outputs[i];
        EXPECT_EQ(*sha256_file_hex(clip), digest);
        const std::string done = fmt::format("Transcodes during this job so far: {}", transcodes);
        const auto last = std::find(lines.begin(), lines.end(), done);
        ASSERT_NE(last, lines.end());
        EXPECT_EQ(std::count_if(last, lines.end(),
                                [](const std::string& line) {
                                    return line == "[Step W08] [-success-] Job end";
                                }),
                  1);
        EXPECT_EQ(rig.verdicts(transcodes),
                  std::vector<std::string>(static_cast<size_t>(transcodes), "tSuc"));
    }
}

// Plugins that ask for the same arguments after a transcode would transcode
// the file for ever: the second cycle stops before its tool runs.
TEST(TranscodeJobPluginStack, RepeatedArgumentsFailTheSafetyCheck) {
    test::JobBodyRig rig;
    rig.use_plugin_runner();
    const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
    rig.run_task("transcodecpu",
                 test::rig_task(rig, clip, cycles_stack({{"cycles", 5}, {"repeat", true}})));

    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeError");
    EXPECT_EQ(end["stagedLog"],
              "The new transcode arguments were the exact same as the last ones meaning\nthe "
              "file/worker would most likely be stuck in an infinite transcode loop if not "
              "stopped.\r\n \r\nLast arguments: <io>-map 0 -c copy in  .mkv \r\nNew arguments: "
              "<io>-map 0 -c copy in .mkv \r\nPlugin Local vornuTestCycles \r\n\nCheck your "
              "plugin stack or transcode settings to make sure that you have conditions to "
              "prevent an infinite transcode loop \r\n");
    const auto lines = rig.all_report_lines();
    EXPECT_EQ(cycle_outputs(lines).size(), 1u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("Safety check [-error-]:");
                            }),
              1);
}

// A stop request while the plugins decide ends the item as soon as the
// decision returns: nothing of the decision is reported or run.
TEST(TranscodeJobPluginStack, AStopDuringThePluginsCancelsRightAfterTheDecision) {
    test::JobBodyRig rig;
    rig.use_plugin_runner();
    const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
    std::thread stop = rig.stop_on_line("[4/5] Running plugin", "user");
    const Json end_state =
        rig.run_task("transcodecpu", test::rig_task(rig, clip, cycles_stack({{"holdMs", 120000}})));
    stop.join();

    EXPECT_EQ(end_state["status"], "Cancelled");
    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeCancelled");
    EXPECT_TRUE(end["stagedLog"].get<std::string>().starts_with(CANCEL_REASON_USER))
        << end["stagedLog"];
    for (const std::string& line : rig.all_report_lines()) {
        EXPECT_FALSE(line.starts_with("Worker config")) << line;
        EXPECT_FALSE(line.starts_with("[Step W04]")) << line;
    }
    EXPECT_TRUE(test::processes_mentioning(rig.dir.str()).empty());
}

// A plugin's custom run may name any file as its output. When the run fails
// or is cancelled, a file the run did not make stays byte for byte: the
// library file itself, or one that stood there before the tool started. When
// the run exits 0 the file counts as the cycle's output, yet the next cycle's
// success does not delete it as superseded.
TEST(TranscodeJobPluginStack, AFileACustomRunNamedAsOutputIsKeptWhateverTheRunsEnd) {
    test::StandInTools tools;
    const std::string failing = tools.write_tool("failing-tool", "echo broken >&2; exit 1");
    const std::string slow = tools.write_tool("slow-tool", "pause 120");
    const std::string succeeding = tools.write_tool("succeeding-tool", "exit 0");
    enum class RunEnd { Fails, Cancelled, SucceedsThenASecondCycle };
    struct Case {
        const char* name;
        bool library_file;  // else an unrelated file of the cache
        RunEnd end;
        std::string status;
        std::string refusal;
    };
    const Case cases[] = {
        {"library file, failed run", true, RunEnd::Fails, "transcodeError",
         "it is the library file"},
        {"library file, cancelled run", true, RunEnd::Cancelled, "transcodeCancelled",
         "it is the library file"},
        {"library file, second cycle succeeds", true, RunEnd::SucceedsThenASecondCycle,
         "transcodeSuccess", ""},
        {"existing file, failed run", false, RunEnd::Fails, "transcodeError",
         "it existed before the tool started"},
        {"existing file, cancelled run", false, RunEnd::Cancelled, "transcodeCancelled",
         "it existed before the tool started"},
        {"existing file, second cycle succeeds", false, RunEnd::SucceedsThenASecondCycle,
         "transcodeSuccess", "it existed before the tool of its cycle started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::JobBodyRig rig;
        rig.use_plugin_runner();
        const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
        std::string output = clip;
        if (!c.library_file) {
            // A clip, so that the second cycle can read it as its input.
            output = rig.dir.str() + "/cache/unrelated.mkv";
            fs::create_directories(rig.dir.path() / "cache");
            fs::copy_file(test::test_clip({.size = test::ClipSize::P480, .seconds = 1}), output);
        }
        const std::string digest = *sha256_file_hex(output);
        std::thread stop;
        if (c.end == RunEnd::Cancelled) stop = rig.stop_on_line("Subworker:Running CLI", "user");
        Json inputs = {{"customOutput", output}};
        if (c.end == RunEnd::SucceedsThenASecondCycle) {
            inputs["customCli"] = succeeding;
            inputs["cycles"] = 2;
            inputs["customCycles"] = 1;
        } else {
            inputs["customCli"] = c.end == RunEnd::Cancelled ? slow : failing;
        }
        rig.run_task("transcodecpu", test::rig_task(rig, clip, cycles_stack(inputs)));
        if (stop.joinable()) stop.join();

        const Json end = rig.item_end();
        ASSERT_TRUE(end.is_object());
        EXPECT_EQ(end["status"], c.status) << end["stagedLog"];
        EXPECT_EQ(*sha256_file_hex(output), digest);
        const auto lines = rig.all_report_lines();
        if (c.end == RunEnd::SucceedsThenASecondCycle) {
            const auto outputs = cycle_outputs(lines);
            ASSERT_EQ(outputs.size(), 2u);
            EXPECT_EQ(outputs[0], output);
            EXPECT_TRUE(fs::is_regular_file(outputs[1]));
        }
        if (!c.refusal.empty()) {
            EXPECT_NE(
                std::find(lines.begin(), lines.end(), "Keeping \"" + output + "\": " + c.refusal),
                lines.end());
        }
        EXPECT_TRUE(test::processes_mentioning(rig.dir.str()).empty());
    }
}

// A tool that exits 0 has not necessarily made a media file. Its output is
// judged: an empty file, or one ffprobe reads no stream in, fails the cycle,
// and the library file stays as it was. With a plugin stack the unreadable
// output of the first cycle would otherwise be skipped by the second cycle's
// plugin as not a video, and the item would end in success.
TEST(TranscodeJob, AnEmptyOrUnreadableOutputOfASuccessfulToolIsATranscodeError) {
    test::StandInTools tools;
    std::mt19937 random(42);
    std::string noise(4096, '\0');
    for (char& byte : noise)
        byte = static_cast<char>(random() & 0xff);
    const test::TempDir written;
    const std::string empty_file = written.write_file("empty", "").string();
    const std::string noise_file = written.write_file("noise", noise).string();
    const std::string clip = test::test_clip({.size = test::ClipSize::P480, .seconds = 1});
    struct Case {
        const char* name;
        std::string writes;  // what the tool copies to its output
        bool pluginStack;
        std::string status;
        std::string reason;  // the start of the report line that says why
    };
    const std::string because = "Transcode command exited successfully but ";
    const Case cases[] = {
        {"0 bytes", empty_file, false, "transcodeError", because + "its output file is empty: "},
        {"4 KiB of random bytes", noise_file, false, "transcodeError", because + "FFprobe "},
        {"a copy of a valid clip", clip, false, "transcodeSuccess", ""},
        {"random bytes, then a plugin that skips a file that is not a video", noise_file, true,
         "transcodeError", because + "FFprobe "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::JobBodyRig rig;
        const std::string tool =
            tools.write_tool("writes-" + fs::path(c.writes).filename().string(),
                             "exec cat " + test::shell_quote(c.writes) + " > \"${@: -1}\"");
        const std::string source = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
        const std::string digest = *sha256_file_hex(source);
        Json settings;
        if (c.pluginStack) {
            rig.use_plugin_runner();
            settings = cycles_stack(
                {{"cycles", 2},
                 {"customCli", tool},
                 {"customOutput", rig.dir.str() + "/cache/vornu-workDir2-j1/custom.mkv"},
                 {"customCycles", 1},
                 {"skipNonVideo", true}});
        } else {
            rig.config.ffmpegPath = tool;
            settings = BASIC_VIDEO;
            settings["ffmpeg"] = true;
            settings["preset"] = "-y<io>-c copy";
            settings["container"] = ".mkv";
        }
        rig.run_task("transcodecpu", test::rig_task(rig, source, settings));

        const Json end = rig.item_end();
        ASSERT_TRUE(end.is_object());
        EXPECT_EQ(end["status"], c.status) << end["stagedLog"];
        EXPECT_EQ(rig.verdicts(1),
                  std::vector<std::string>{c.status == "transcodeSuccess" ? "tSuc" : "tErr"});
        EXPECT_EQ(*sha256_file_hex(source), digest);
        if (c.reason.empty()) continue;
        const auto lines = rig.all_report_lines();
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.starts_with(c.reason); }),
                  lines.end());
        // The tool's output went; the work folder holds nothing else.
        EXPECT_TRUE(fs::is_empty(rig.dir.path() / "cache/vornu-workDir2-j1"));
    }
}

// The rig as an unmapped node with its cache `cache`, and a basic ffmpeg
// transcode of the server's `source` in "/srv/lib" (the server's scan
// answers for it); the download and upload replies are the test's.
Json unmapped_transcode_task(test::JobBodyRig& rig, const std::string& cache,
                             const std::string& source = "/srv/lib/clip.mkv") {
    rig.config.nodeType = "unmapped";
    rig.config.unmappedNodeCache = cache;
    rig.server.receive_uploads("/api/v2/file/upload");
    rig.server.set_reply(
        "POST", "/api/v2/scan-individual-file",
        {{"status", 200}, {"body", {{"_id", source}, {"file", source}, {"DB", "lib1"}}}});
    Json settings = BASIC_VIDEO;
    settings["ffmpeg"] = true;
    settings["preset"] = "-y<io>-map 0 -c:v libx264 -preset ultrafast -threads 2 -c:a copy";
    settings["container"] = ".mkv";
    Json task = test::rig_task(rig, source, settings);
    task["librarySettings"]["folder"] = "/srv/lib";
    task["librarySettings"]["cache"] = "/srv/cache";
    task["outObj"]["workDir"] = "/srv/cache/vornu-workDir2-j1";
    return task;
}

size_t download_count(const test::JobBodyRig& rig) {
    size_t count = 0;
    for (const Json& record : rig.server.requests())
        count += record["path"] == "/api/v2/file/download";
    return count;
}

// An unmapped node sees no library: it fetches the source from the server
// into its cache, with the job-info file beside it, and sends the result back.
TEST(TranscodeJob, AnUnmappedNodeDownloadsTheSourceAndUploadsTheResult) {
    test::JobBodyRig rig;
    const std::string cache = rig.dir.str() + "/node-cache";
    const std::string clip = test::test_clip({.size = test::ClipSize::P480, .seconds = 1});
    const std::string source = "/srv/lib/clip.mkv";
    const Json task = unmapped_transcode_task(rig, cache);
    rig.server.set_reply("POST", "/api/v2/file/download", {{"status", 200}, {"bodyFile", clip}});
    rig.server.set_reply("POST", "/api/v2/file/upload", {{"status", 200}, {"body", "ok"}});
    rig.run_task("transcodecpu", task);

    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeSuccess") << end["stagedLog"];
    const std::string downloaded = cache + "/srv/lib/clip.mkv";
    ASSERT_TRUE(fs::is_regular_file(downloaded));
    EXPECT_EQ(*sha256_file_hex(downloaded), *sha256_file_hex(clip));
    EXPECT_EQ(test::read_file(downloaded + ".vornu"), R"({"jobId":"j1"})");

    const std::string output = end["lastCompletedCacheFile"].value("file", "");
    EXPECT_TRUE(output.starts_with("/srv/cache/vornu-workDir2-j1/clip-")) << output;
    Json upload;
    for (const Json& record : rig.server.requests())
        if (record["path"] == "/api/v2/file/upload") upload = record["upload"];
    ASSERT_TRUE(upload.is_object());
    EXPECT_EQ(upload["fields"][0], (Json{"filePath", output}));
    ASSERT_EQ(upload["files"].size(), 1u);
    ASSERT_TRUE(fs::is_regular_file(cache + output));
    EXPECT_EQ(upload["files"][0]["sha256"], *sha256_file_hex(cache + output));
}

// A copy that another job left at the item's own cache path (older bytes of
// the same name, that job's marker) is not this item's source: it is fetched
// again, and the item works on, and reports, the server's file.
TEST(TranscodeJob, AStaleCopyOfAnotherJobOnAnUnmappedNodeIsDownloadedAgain) {
    test::JobBodyRig rig;
    const std::string cache = rig.dir.str() + "/node-cache";
    const std::string clip = test::test_clip({.size = test::ClipSize::P480, .seconds = 1});
    const std::string stale = test::test_clip({.size = test::ClipSize::P480, .seconds = 2});
    const std::string copy = cache + "/srv/lib/clip.mkv";
    fs::create_directories(cache + "/srv/lib");
    fs::copy_file(stale, copy);
    rig.dir.write_file("node-cache/srv/lib/clip.mkv.vornu", R"({"jobId":"j0"})");
    const Json task = unmapped_transcode_task(rig, cache);
    rig.server.set_reply("POST", "/api/v2/file/download", {{"status", 200}, {"bodyFile", clip}});
    rig.server.set_reply("POST", "/api/v2/file/upload", {{"status", 200}, {"body", "ok"}});
    rig.run_task("transcodecpu", task);

    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeSuccess") << end["stagedLog"];
    EXPECT_EQ(download_count(rig), 1u);
    EXPECT_EQ(*sha256_file_hex(copy), *sha256_file_hex(clip));
    EXPECT_EQ(test::read_file(copy + ".vornu"), R"({"jobId":"j1"})");
    // The size the node reports is the server's file's, in GB.
    const std::string size_line = "Source file size: ";
    std::optional<double> reported;
    for (const std::string& line : rig.all_report_lines())
        if (line.starts_with(size_line)) reported = std::stod(line.substr(size_line.size()));
    ASSERT_TRUE(reported.has_value());
    EXPECT_DOUBLE_EQ(*reported, static_cast<double>(fs::file_size(clip)) / 1073741824.0);
}

// A kill or cancel while an unmapped node moves the item's file ends the
// transfer within a moment, not after it: the item ends cancelled as during a
// tool run, within two seconds of the request, with no partial copy of the
// source in the cache and no second upload attempt. The server sends the
// source slowly (30 s) or answers the upload only after 30 s.
TEST(TranscodeJob, AKillOrCancelDuringTheDownloadOrUploadEndsTheItemWithinTwoSeconds) {
    struct Case {
        const char* name;
        bool during_upload;  // else during the download
        WorkerKillKind kind;
        const char* cause;
        const char* reason;
    };
    const Case cases[] = {
        {"cancel during the download", false, WorkerKillKind::Cancel, "user", CANCEL_REASON_USER},
        {"kill during the download", false, WorkerKillKind::Kill, "killWorker",
         CANCEL_REASON_KILLED},
        {"cancel during the upload", true, WorkerKillKind::Cancel, "user", CANCEL_REASON_USER},
        {"kill during the upload", true, WorkerKillKind::Kill, "killWorker", CANCEL_REASON_KILLED},
    };
    const std::string clip = test::test_clip({.size = test::ClipSize::P480, .seconds = 1});
    const std::string source = "/srv/lib/clip.mkv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::JobBodyRig rig;
        const std::string cache = rig.dir.str() + "/node-cache";
        const Json task = unmapped_transcode_task(rig, cache);
        if (c.during_upload) {
            rig.server.set_reply("POST", "/api/v2/file/download",
                                 {{"status", 200}, {"bodyFile", clip}});
        } else {
            constexpr int kPieces = 300;
            const Json piece = {{"data", std::string(1024, 'x')}, {"delayMs", 100}};
            rig.server.set_reply("POST", "/api/v2/file/download",
                                 {{"action", "chunks"},
                                  {"headers", {{"Content-Length", std::to_string(kPieces * 1024)}}},
                                  {"chunks", Json(std::vector<Json>(kPieces, piece))}});
        }
        rig.server.set_reply("POST", "/api/v2/file/upload",
                             {{"status", 200}, {"body", "ok"}, {"delayMs", 30000}});

        // The request goes in once the transfer is under way: part of the
        // source on disk, or the whole upload received by the server.
        const std::string partial = cache + source + ".temp";
        int64_t stopped_ms = 0;
        rig.make_state("transcodecpu");
        std::thread stopper([&] {
            for (int i = 0; i < 6000; ++i) {
                bool under_way = false;
                if (c.during_upload) {
                    for (const Json& record : rig.server.requests())
                        under_way = under_way || record["path"] == "/api/v2/file/upload";
                } else {
                    std::error_code ec;
                    under_way = fs::file_size(partial, ec) > 0 && !ec;
                }
                if (under_way) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stopped_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
            rig.state->lock()->killRequest = KillRequest{c.cause, c.kind};
        });
        rig.run_loop(task);
        stopper.join();

        Json end_record;
        int uploads = 0;
        for (const Json& record : rig.server.requests()) {
            if (record["path"] == "/api/v2/item-proc-end") end_record = record;
            if (record["path"] == "/api/v2/file/upload") ++uploads;
        }
        ASSERT_TRUE(end_record.is_object());
        EXPECT_LT(end_record["time"].get<int64_t>() - stopped_ms, 2000);
        const Json end = rig.item_end();
        EXPECT_EQ(end["status"], "transcodeCancelled") << end["stagedLog"];
        EXPECT_EQ(end["stagedLog"], c.reason);
        EXPECT_EQ(uploads, c.during_upload ? 1 : 0);
        if (!c.during_upload) {
            std::vector<std::string> left;
            for (const auto& entry : fs::recursive_directory_iterator(cache))
                if (entry.path().filename().string().starts_with("clip.mkv"))
                    left.push_back(entry.path().string());
            EXPECT_TRUE(left.empty()) << left.front();
        }
    }
}

// Linux allows 255 bytes in a file name. The cache file named after a
// 240-byte library file took 267, and every transcode of it failed.
TEST(TranscodeJob, ALibraryFileWithA240ByteNameTranscodesOnMappedAndUnmappedNodes) {
    const std::string name = test::name_of_bytes(240, ".mkv", "日");
    const test::ClipSpec spec{.size = test::ClipSize::P480, .seconds = 1};
    for (const bool unmapped : {false, true}) {
        SCOPED_TRACE(unmapped ? "unmapped" : "mapped");
        test::JobBodyRig rig;
        const std::string cache = rig.dir.str() + "/node-cache";
        Json task;
        if (unmapped) {
            task = unmapped_transcode_task(rig, cache, "/srv/lib/" + name);
            rig.server.set_reply("POST", "/api/v2/file/download",
                                 {{"status", 200}, {"bodyFile", test::test_clip(spec)}});
            rig.server.set_reply("POST", "/api/v2/file/upload", {{"status", 200}, {"body", "ok"}});
        } else {
            fs::create_directories(rig.dir.path() / "lib");
            const std::string source = rig.dir.str() + "/lib/" + name;
            fs::copy_file(test::test_clip(spec), source);
            Json settings = BASIC_VIDEO;
            settings["ffmpeg"] = true;
            settings["preset"] = "-y<io>-map 0 -c:v libx264 -preset ultrafast -threads 2 -c:a copy";
            settings["container"] = ".mkv";
            task = test::rig_task(rig, source, settings);
        }
        rig.run_task("transcodecpu", task);

        const Json end = rig.item_end();
        ASSERT_TRUE(end.is_object());
        EXPECT_EQ(end["status"], "transcodeSuccess") << end["stagedLog"];
        const std::string output = end["lastCompletedCacheFile"].value("file", "");
        const std::string on_node = unmapped ? cache + output : output;
        ASSERT_TRUE(fs::is_regular_file(on_node)) << output;
        EXPECT_LE(fs::path(on_node).filename().string().size(), 244u);
        EXPECT_EQ(command_output("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
                                 on_node + "'"),
                  "video\naudio\n");
        if (unmapped) {
            Json upload;
            for (const Json& record : rig.server.requests())
                if (record["path"] == "/api/v2/file/upload") upload = record["upload"];
            ASSERT_TRUE(upload.is_object());
            EXPECT_EQ(upload["fields"][0], (Json{"filePath", output}));
            EXPECT_EQ(test::read_file(cache + "/srv/lib/" + name + ".vornu"), R"({"jobId":"j1"})");
        }
    }
}

// A source whose job-info file cannot have its name on an unmapped node (a
// file name of 250 bytes and more) ends the item before any download or
// tool, with the reason.
TEST(TranscodeJob, AnUnmappedSourceWithNoRoomForItsJobInfoNameEndsBeforeAnyDownload) {
    test::JobBodyRig rig;
    const std::string cache = rig.dir.str() + "/node-cache";
    const std::string source = "/srv/lib/" + test::name_of_bytes(252, ".mkv");
    rig.run_task("transcodecpu", unmapped_transcode_task(rig, cache, source));

    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeError");
    EXPECT_EQ(end["stagedLog"],
              "File name too long: the job-info file \"" + cache + source +
                  ".vornu\" that the node keeps beside the file would have a "
                  "name of 258 bytes, over the limit of 255 bytes for a file name");
    EXPECT_EQ(download_count(rig), 0u);
    EXPECT_FALSE(fs::exists(cache + "/srv/lib"));
}

TEST(TranscodeJob, TheTaskReadingsThatChooseTheRoad) {
    struct FlowCase {
        const char* name;
        Json library;
        Json settings;
        Json expected;
    };
    const Json plugin_only = {{"decisionMaker", {{"settingsPlugin", true}}}, {"cache", "/c"}};
    const FlowCase flows[] = {
        {"no automation", Json::object(), plugin_only, plugin_only},
        {"a flow id of blanks", {{"automation", {{"flowId", "  "}}}}, plugin_only, plugin_only},
        {"a flow id that is not a text",
         {{"automation", {{"flowId", 7}}}},
         plugin_only,
         plugin_only},
        {"abc",
         {{"automation", {{"flowId", " abc\t"}}}},
         plugin_only,
         {{"decisionMaker", {{"settingsPlugin", true}, {"settingsFlows", true}}},
          {"cache", "/c"},
          {"flowId", "abc"}}},
        {"settings that are not an object",
         {{"automation", {{"flowId", "abc"}}}},
         nullptr,
         {{"decisionMaker", {{"settingsFlows", true}}}, {"flowId", "abc"}}},
    };
    for (const FlowCase& c : flows) {
        Json settings = c.settings;
        apply_automation_flow(c.library, settings);
        EXPECT_EQ(settings.dump(), c.expected.dump()) << c.name;
    }

    struct IdCase {
        const char* name;
        Json outObj;
        std::string id;
    };
    const IdCase ids[] = {
        {"library _id",
         {{"originalLibraryFile", {{"_id", "/l/a"}, {"file", "/l/b"}}}, {"_id", "/o"}},
         "/l/a"},
        {"library file", {{"originalLibraryFile", {{"file", "/l/b"}}}, {"_id", "/o"}}, "/l/b"},
        {"the job's file",
         {{"originalLibraryFile", Json::object()}, {"job", {{"file", "/j"}}}, {"_id", "/o"}},
         "/j"},
        {"outObj's _id", {{"originalLibraryFile", {{"_id", ""}}}, {"_id", "/o"}}, "/o"},
    };
    for (const IdCase& c : ids)
        EXPECT_EQ(staged_document_id(c.outObj), c.id) << c.name;

    EXPECT_EQ(task_gpu_select(Json::object()), "-");
    EXPECT_EQ(task_gpu_select({{"gpuSelect", ""}}), "-");
    EXPECT_EQ(task_gpu_select({{"gpuSelect", "nvenc"}}), "nvenc");
}

// A flow item from the queue: its flow is loaded from the server and stored
// with the staged item before any turn; a flow that cannot be loaded ends the
// item with the loader's text.
const Json kFlowSettings = {{"flowId", "F1"}, {"decisionMaker", {{"settingsFlows", true}}}};

TEST(TranscodeJobFlowRoad, QueuedFlowItemGetsItsLoadedFlowInItsStagedRecord) {
    test::JobBodyRig rig;
    // A flow without plugins needs no plugin runner, and still shows the loaded form.
    const Json flow = {
        {"_id", "F1"},
        {"name", "main"},
        {"flowPlugins", Json::array()},
        {"flowEdges", Json::array({{{"id", "e1"}, {"source", "a"}, {"target", "b"}}})}};
    rig.server.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection", "FlowsJSONDB",
                                    {{"status", 200}, {"body", flow}});
    const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
    rig.run_task("transcodecpu", test::rig_task(rig, clip, kFlowSettings));

    const auto updates = rig.crud_requests("StagedJSONDB", "update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["docID"], clip);
    EXPECT_EQ(
        json_dump_compact(updates[0]["obj"]),
        R"({"flowPluginHandler":{"flowPluginStates":[],"flowEdges":[{"id":"F1::e1","source":"a","target":"b"}]}})");
}

TEST(TranscodeJobFlowRoad, AFlowThatCannotBeLoadedEndsTheItemWithTheLoadersText) {
    test::JobBodyRig rig;
    rig.server.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection", "FlowsJSONDB",
                                    {{"status", 200}, {"body", nullptr}});
    const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
    rig.run_task("transcodecpu", test::rig_task(rig, clip, kFlowSettings));
    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeError");
    EXPECT_EQ(end["stagedLog"], "Error: Flow does not exist: F1");
    EXPECT_TRUE(rig.crud_requests("StagedJSONDB", "update").empty());
}

// Whole flows through the worker loop with the real runner and tools. The
// main flow branches on the height: 720 lines and more are transcoded by
// ffmpeg into the work folder first; both branches set a flow variable and go
// to a sub-flow, which reads the variable and copies the result to an output
// folder. With `fail_in_subflow` the reading plugin fails and its "err1" edge
// leads on to the copy.
void seed_whole_flow(test::JobBodyRig& rig, const std::string& out_dir, bool fail_in_subflow) {
    const Json main = {
        {"_id", "F1"},
        {"name", "Main"},
        {"flowPlugins",
         Json::array(
             {test::stored_flow_plugin("start", "passThrough", {{"pType", "start"}}),
              test::stored_flow_plugin("height", "checkHeight"),
              test::stored_flow_plugin("enc", "ffmpegTranscode"),
              test::stored_flow_plugin("set", "setVariable"),
              test::stored_flow_plugin("go", "goToFlow", {{"inputsDB", {{"flowId", "F2"}}}})})},
        {"flowEdges", Json::array({test::stored_flow_edge("start", "1", "height"),
                                   test::stored_flow_edge("height", "1", "enc"),
                                   test::stored_flow_edge("height", "2", "set"),
                                   test::stored_flow_edge("enc", "1", "set"),
                                   test::stored_flow_edge("set", "1", "go")})}};
    const Json sub = {
        {"_id", "F2"},
        {"name", "Sub"},
        {"flowPlugins",
         Json::array({test::stored_flow_plugin("start", "passThrough", {{"pType", "start"}}),
                      test::stored_flow_plugin("read", "readVariable",
                                               {{"inputsDB", {{"fail", fail_in_subflow}}}}),
                      test::stored_flow_plugin("out", "copyToOutput",
                                               {{"inputsDB", {{"outputDirectory", out_dir}}}})})},
        {"flowEdges", Json::array({test::stored_flow_edge("start", "1", "read"),
                                   test::stored_flow_edge("read", "1", "out"),
                                   test::stored_flow_edge("read", "err1", "out")})}};
    rig.server.seed_store(
        {{"FlowsJSONDB", {{"F1", main}, {"F2", sub}}}, {"JobsJSONDB", {{"j1", {{"_id", "j1"}}}}}});
}

// Each "Found next plugin" line's plugin id, in order.
std::vector<std::string> plugins_run(const std::vector<std::string>& lines) {
    std::vector<std::string> ids;
    for (const std::string& line : lines) {
        static const std::string prefix = "Found next plugin: ";
        if (line.starts_with(prefix))
            ids.push_back(
                line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
    }
    return ids;
}

// The writes after the last flow state save, as "mode collection [key]";
// verdicts are left out (they come from threads of their own).
std::vector<std::string> writes_after_last_save(const Json& records) {
    std::vector<std::string> seen;
    for (const Json& record : records) {
        if (record["path"] == "/api/v2/stats/space-saved-add") seen.push_back("space-saved");
        if (record["path"] != "/api/v2/cruddb") continue;
        const Json body = Json::parse(record["body"].get<std::string>());
        const Json& data = body["data"];
        const std::string mode = data["mode"];
        if (mode == "update" && data["collection"] == "StagedJSONDB") {
            seen.clear();
            continue;
        }
        if (mode == "getById" || mode == "getAll" ||
            data["collection"] == "WorkerVerdictHistoryJSONDB")
            continue;
        std::string text = mode + " " + data["collection"].get<std::string>();
        if (mode == "incdec") text += " " + data["obj"]["key"].get<std::string>();
        seen.push_back(text);
    }
    return seen;
}

// The save of the loaded flow fails only when its request fails: a staged
// document with a field named "error" is data, and the first turn runs.
TEST(TranscodeJobFlowRoad, AStagedDocumentWithAnErrorFieldDoesNotFailTheFlowsSave) {
    test::JobBodyRig rig;
    rig.paths = test::make_plugin_app_tree(rig.dir.path(), rig.env);
    test::install_test_flow_plugins(rig.paths);
    rig.answer_database_from_store();
    const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
    const Json main = {
        {"_id", "F1"},
        {"name", "Main"},
        {"flowPlugins",
         Json::array({test::stored_flow_plugin("start", "passThrough", {{"pType", "start"}}),
                      test::stored_flow_plugin("a", "passThrough")})},
        {"flowEdges", Json::array({test::stored_flow_edge("start", "1", "a")})}};
    rig.server.seed_store(
        {{"FlowsJSONDB", {{"F1", main}}},
         {"StagedJSONDB", {{clip, {{"_id", clip}, {"error", "an earlier attempt failed"}}}}}});
    rig.run_task("transcodecpu", test::rig_task(rig, clip, kFlowSettings));

    EXPECT_EQ(plugins_run(rig.all_report_lines()),
              (std::vector<std::string>{"F1::start", "F1::a"}));
    EXPECT_TRUE(rig.item_end().is_null()) << rig.item_end();
}

TEST(TranscodeJobFlowRoad, AWholeFlowRunsItsBranchAndSubFlowAndCompletes) {
    struct Case {
        test::ClipSpec clip;
        std::vector<std::string> plugins;
    };
    const Case cases[] = {
        {{.size = test::ClipSize::P1080, .seconds = 1},
         {"F1::start", "F1::height", "F1::enc", "F1::set", "F1::go", "F2::start", "F2::read",
          "F2::out"}},
        {{.size = test::ClipSize::P480, .seconds = 1},
         {"F1::start", "F1::height", "F1::set", "F1::go", "F2::start", "F2::read", "F2::out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugins.size());
        test::JobBodyRig rig;
        rig.paths = test::make_plugin_app_tree(rig.dir.path(), rig.env);
        test::install_test_flow_plugins(rig.paths);
        rig.answer_database_from_store();
        const std::string out_dir = rig.dir.str() + "/out";
        seed_whole_flow(rig, out_dir, false);
        const std::string clip = library_copy(rig, c.clip);
        const std::string digest = *sha256_file_hex(clip);
        rig.run_task("transcodecpu", test::rig_task(rig, clip, kFlowSettings));

        const auto lines = rig.report_lines("File processing complete");
        EXPECT_EQ(plugins_run(lines), c.plugins);
        const std::string height = c.clip.size == test::ClipSize::P1080 ? "1080" : "480";
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Flow variable height: " + height),
                  lines.end());
        EXPECT_TRUE(rig.item_end().is_null()) << rig.item_end();

        // One save of the loaded flow, then one per turn, each plugin run once.
        const auto saves = rig.crud_requests("StagedJSONDB", "update");
        ASSERT_EQ(saves.size(), c.plugins.size() + 1);
        size_t ran = 0;
        for (const Json& state : saves.back()["obj"]["flowPluginHandler"]["flowPluginStates"]) {
            const size_t runs = state.value("runs", Json::array()).size();
            EXPECT_LE(runs, 1u) << state["id"];
            ran += runs;
        }
        EXPECT_EQ(ran, c.plugins.size());

        EXPECT_EQ(writes_after_last_save(rig.server.requests()),
                  (std::vector<std::string>{
                      "incdec LibrarySettingsJSONDB sizeDiff", "incdec StatisticsJSONDB sizeDiff",
                      "space-saved", "update JobsJSONDB",
                      "incdec LibrarySettingsJSONDB totalTranscodeCount",
                      "incdec StatisticsJSONDB totalTranscodeCount", "removeOne FileJSONDB",
                      "removeOne StagedJSONDB", "insert FileJSONDB"}));
        const Json store = rig.server.store();
        const std::string output =
            out_dir + "/" + (c.plugins.size() == 8 ? "clip-x264.mkv" : "clip.mkv");
        EXPECT_TRUE(store["FileJSONDB"].contains(output)) << store["FileJSONDB"];
        EXPECT_TRUE(fs::is_regular_file(output));
        EXPECT_FALSE(fs::exists(rig.dir.path() / "cache/vornu-workDir2-j1"));
        EXPECT_EQ(*sha256_file_hex(clip), digest);
    }
}

TEST(TranscodeJobFlowRoad, AFailureInTheSubFlowFollowsItsErrorEdgeAndFailsTheItem) {
    test::JobBodyRig rig;
    rig.paths = test::make_plugin_app_tree(rig.dir.path(), rig.env);
    test::install_test_flow_plugins(rig.paths);
    rig.answer_database_from_store();
    seed_whole_flow(rig, rig.dir.str() + "/out", true);
    const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
    rig.run_task("transcodecpu", test::rig_task(rig, clip, kFlowSettings));

    const auto lines = rig.report_lines("File processing complete");
    EXPECT_EQ(plugins_run(lines),
              (std::vector<std::string>{"F1::start", "F1::height", "F1::set", "F1::go", "F2::start",
                                        "F2::read", "F2::out"}));
    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeError");
    EXPECT_TRUE(end["stagedLog"].get<std::string>().starts_with(
        "No next plugin and flowFailed activated by either \"On Flow Error\" plugin or plugin "
        "error edge\n"))
        << end["stagedLog"];
    EXPECT_TRUE(rig.server.store()["StagedJSONDB"].contains(clip));
}

TEST(TranscodeJobFlowRoad, ACancelWhileAPluginRunsFfmpegEndsTheItemAndLeavesNothingRunning) {
    test::JobBodyRig rig;
    rig.paths = test::make_plugin_app_tree(rig.dir.path(), rig.env);
    test::install_test_flow_plugins(rig.paths);
    rig.answer_database_from_store();
    const Json main = {
        {"_id", "F1"},
        {"name", "Main"},
        {"flowPlugins",
         Json::array({test::stored_flow_plugin("start", "passThrough", {{"pType", "start"}}),
                      test::stored_flow_plugin("enc", "ffmpegTranscode",
                                               {{"inputsDB", {{"realTime", true}}}})})},
        {"flowEdges", Json::array({test::stored_flow_edge("start", "1", "enc")})}};
    rig.server.seed_store({{"FlowsJSONDB", {{"F1", main}}}});
    const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 10});
    const std::string digest = *sha256_file_hex(clip);
    std::thread stop = rig.stop_on_line("Running ffmpeg", "user");
    rig.run_task("transcodecpu", test::rig_task(rig, clip, kFlowSettings));
    stop.join();

    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeCancelled");
    EXPECT_EQ(end["stagedLog"], CANCEL_REASON_USER);
    EXPECT_TRUE(test::processes_mentioning(rig.dir.str()).empty());
    const auto saves = rig.crud_requests("StagedJSONDB", "update");
    ASSERT_EQ(saves.size(), 2u) << "the loaded flow and the start plugin's run";
    for (const Json& state : saves.back()["obj"]["flowPluginHandler"]["flowPluginStates"])
        if (state["id"] == "F1::enc") {
            EXPECT_TRUE(state.value("runs", Json::array()).empty()) << state;
        }
    EXPECT_EQ(*sha256_file_hex(clip), digest);
    // Cancelled, not finished: the work folder stays for the item's next run.
    const auto lines = rig.report_lines("File processing complete");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Not cleaning worker cache folder"),
              lines.end());
}

}  // namespace
}  // namespace vornu
