/*
 * Tests run_ffprobe and record_ffprobe_result against a fake ffprobe. The fake is a shell script
 * written into a temp directory and named through the vornuConfig environment variable. It saves
 * its argument list, prints scripted stdout and stderr, and exits with a scripted code. Helper
 * methods read back the saved arguments and parse the log file into "LEVEL message" entries. The
 * tests cover which outputs count as a read, the command line, extradata removal, invalid UTF-8, a
 * program that cannot start, the tracker entry while the child runs, and the kill on timeout.
 * Every test writes or names the program before calling run_ffprobe.
 */
#include "core/file_scanner/run_ffprobe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "core/proc_info/proc_info_tracker.h"
#include "tests/support/env_guard.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

// Wraps text in single quotes so the shell takes it literally. Each embedded quote is written as
// '\'' (close the quote, add an escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// A stand-in ffprobe: one shell process (builtins only, or exec) that records
// its arguments, prints the scripted streams and exits with the scripted code.
struct FakeFfprobe {
    // Printed with printf '%s', so no newline is added unless the text itself holds one.
    std::string out;
    std::string err;
    // The script's exit status; the cases below show that a non-zero status on its own does not
    // fail the read.
    int exit_code = 0;
    // When present, this runs before the exit line; if it uses exec, the shell is replaced and the
    // exit line is never reached.
    std::string tail;  // runs last, e.g. "exec sleep 30"
};

class RunFfprobeTest : public ::testing::Test {
  protected:
    // The log goes to a file under the temp directory so that log_lines can parse it. The success
    // test shows the file does not exist until something is logged.
    void SetUp() override {
        log_path = (dir.path() / "logs" / "node.log").string();
        context.logger = new_logger_env_only(log_path);
        context.paths.appRootDir = dir.path() / "app";
    }
    std::string write_fake(const FakeFfprobe& fake) {
        const auto script = dir.path() / "ffprobe";
        // The argv file starts with the argument count and then holds one argument per line. Each
        // run of the script overwrites it.
        std::string text = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " +
                           shell_quote((dir.path() / "argv").string()) + "\n";
        text += "printf '%s' " + shell_quote(fake.out) + "\n";
        text += "printf '%s' " + shell_quote(fake.err) + " >&2\n";
        if (!fake.tail.empty()) text += fake.tail + "\n";
        text += "exit " + std::to_string(fake.exit_code) + "\n";
        dir.write_file("ffprobe", text);
        // owner_all gives the owner read, write and execute permission, which the script needs in
        // order to be run.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        use_program(script.string());
        return script.string();
    }

    // The program path reaches the code under test only through the vornuConfig variable, so this
    // must be set before each read.
    void use_program(const std::string& program) {
        Json config = Json::object();
        config["ffprobePath"] = program;
        env.set("vornuConfig", json_dump_compact(config));
    }

    // The read as the scan records it: into a fresh record and tool results.
    void record(Result<Json> result) {
        record_ffprobe_result(file_record, results, std::move(result), context.logger);
    }

    // Reads the count from the first line, then exactly that many lines. An empty argument
    // therefore shows up as an empty string, as the command-line test relies on.
    std::vector<std::string> recorded_argv() {
        std::istringstream in(test::read_file(dir.path() / "argv"));
        std::string count;
        std::getline(in, count);
        std::vector<std::string> args;
        for (int i = 0; i < std::stoi(count); ++i) {
            std::string arg;
            std::getline(in, arg);
            args.push_back(arg);
        }
        return args;
    }

    // "LEVEL message" for each entry of the log; a message with line breaks
    // spans several lines of the file.
    std::vector<std::string> log_lines() {
        std::vector<std::string> entries;
        std::istringstream in(test::read_file(log_path));
        std::string line;
        while (std::getline(in, line)) {
            // An entry starts with '[' and has '-' at index 5. Any other line continues the
            // previous entry, which is how a multi-line message, such as a dump of stderr, is
            // joined back together with newlines.
            const bool starts_entry = line.size() > 5 && line[0] == '[' && line[5] == '-';
            if (!starts_entry && !entries.empty()) {
                entries.back() += "\n" + line;
                continue;
            }
            // The level lies between "] [" and the next ']', and the message follows the first " -
            // " after it.
            const size_t level = line.find("] [");
            const size_t level_end = line.find(']', level + 3);
            const size_t message = line.find(" - ", level_end);
            entries.push_back(line.substr(level + 3, level_end - level - 3) + " " +
                              line.substr(message + 3));
        }
        return entries;
    }

    test::TempDir dir;
    test::EnvGuard env;
    std::string log_path;
    ScanContext context;
    // Each test starts with a blank record and blank tool results, so whatever record() writes is
    // the only content.
    Json file_record = build_file_object("", "");
    ScanToolResults results = new_scan_tool_results();
};

// The text judged is stdout followed directly by stderr. Whitespace-only stderr is harmless, and
// other stderr fails the read unless, as in the split-object case, the two parts together form one
// JSON value. The exit code is ignored and any JSON type passes. An empty object, even one spread
// over blank lines, fails, as do empty output and two values in a row.
TEST_F(RunFfprobeTest, JudgesOnlyWhatFfprobePrinted) {
    const std::string full =
        R"({"streams":[{"index":0,"codec_type":"video"}],"format":{"duration":"1.0"}})";
    struct Case {
        FakeFfprobe fake;
        std::optional<std::string> value;  // compact JSON, or nothing for a failure
    };
    const Case cases[] = {
        {{full, "", 0}, full},
        {{"{\n  \"streams\": [\n\n  ],\n  \"format\": {\"size\": \"12\"}\n}\n", "", 0},
         R"({"streams":[],"format":{"size":"12"}})"},
        {{full, " \n\t", 0}, full},
        {{full, "", 1}, full},
        {{"[1,{\"a\":2}]", "", 0}, "[1,{\"a\":2}]"},
        {{"null", "", 0}, "null"},
        {{"42", "", 0}, "42"},
        {{"\"text\"", "", 0}, "\"text\""},
        {{"{\"streams\":[],", "\"format\":{}}", 0}, R"({"streams":[],"format":{}})"},
        {{"", "", 0}, std::nullopt},
        {{full, "Invalid data", 0}, std::nullopt},
        {{"{}", "", 0}, std::nullopt},
        {{"{\n\n}\n", "", 0}, std::nullopt},
        {{"{} {}", "", 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        write_fake(c.fake);
        auto result = run_ffprobe("/media/a.mkv", false, context);
        // Printing both streams shows which case failed.
        ASSERT_EQ(result.ok(), c.value.has_value()) << c.fake.out << " | " << c.fake.err;
        if (c.value) {
            EXPECT_EQ(json_dump_compact(*result), *c.value);
        }
    }
}

// Empty output makes the JSON parser throw. Its message is logged first, then "stderr: " with the
// combined text, which is empty here, then a WARN whose text is also stored, quoted, as
// ffProbeRead.
TEST_F(RunFfprobeTest, NoOutputIsAParseErrorWithAnEmptyStderrLine) {
    write_fake({"", "", 0});
    record(run_ffprobe("/media/a.mkv", false, context));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    // Only the prefix is checked, because the parser's own message continues past it.
    EXPECT_EQ(lines[0].rfind("ERROR [json.exception.parse_error", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "ERROR stderr: ");
    EXPECT_EQ(lines[2], "WARN Error while parsing FFprobe output on this file: \"/media/a.mkv\"");
    EXPECT_EQ(get_scanner_read(file_record, "ffProbeRead"),
              R"("Error while parsing FFprobe output on this file: \"/media/a.mkv\"")");
    EXPECT_EQ(results.ffprobe.status, "error");
    EXPECT_EQ(results.ffprobe.data, Json::object());
}

// The stderr entry shows stdout and stderr joined with nothing between them; the newline in the
// middle comes from stdout's own trailing newline.
TEST_F(RunFfprobeTest, TextAfterTheJsonShowsBothStreamsInTheStderrLine) {
    write_fake({"{\"a\":1}\n", "bad things", 0});
    ASSERT_FALSE(run_ffprobe("/media/a.mkv", false, context).ok());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "ERROR stderr: {\"a\":1}\nbad things");
}

// An empty object parses but is still rejected. The combined text is logged at ERROR, and the WARN
// message names the path in quotes, spaces kept. The stored read is that same message in JSON
// string form.
TEST_F(RunFfprobeTest, EmptyObjectIsRecordedAsFailedRead) {
    write_fake({"{\n\n}\n", "", 0});
    record(run_ffprobe("/media/a b.mkv", false, context));
    const std::string message =
        "FFprobe was unable to extract any data from this file: \"/media/a b.mkv\" as the "
        "FFprobe result is {}";
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"ERROR stderr: {\n\n}\n", "WARN " + message}));
    EXPECT_EQ(get_scanner_read(file_record, "ffProbeRead"), scanner_read_failure_text(message));
    // The first 60 characters pin the stored form: a leading quote, and an escaped quote before
    // the path.
    EXPECT_EQ(get_scanner_read(file_record, "ffProbeRead").substr(0, 60),
              R"("FFprobe was unable to extract any data from this file: \"/m)");
    EXPECT_EQ(results.ffprobe.status, "error");
}

TEST_F(RunFfprobeTest, SuccessIsRecordedWithoutLogLines) {
    // A valid object with exit code 3 still succeeds. Nothing is logged, so the log file is never
    // even created.
    write_fake({R"({"streams":[]})", "", 3});
    record(run_ffprobe("/media/a.mkv", false, context));
    EXPECT_FALSE(std::filesystem::exists(log_path));
    EXPECT_EQ(get_scanner_read(file_record, "ffProbeRead"), "success");
    EXPECT_EQ(results.ffprobe.status, "success");
    EXPECT_EQ(results.ffprobe.data, Json::parse(R"({"streams":[]})"));
}

// Fixed flags come first and the path is always the last argument, with -show_data placed just
// before it when asked. A path with spaces, or one starting with '-', is passed as a single
// argument unchanged. An empty path is still passed, which keeps the count at seven.
TEST_F(RunFfprobeTest, CommandLineHasShowDataOnlyWhenAsked) {
    write_fake({"{\"a\":1}", "", 0});
    ASSERT_TRUE(run_ffprobe("/media/My File.mkv", false, context).ok());
    EXPECT_EQ(recorded_argv(),
              (std::vector<std::string>{"-v", "quiet", "-print_format", "json", "-show_format",
                                        "-show_streams", "/media/My File.mkv"}));
    ASSERT_TRUE(run_ffprobe("-x.mkv", true, context).ok());
    EXPECT_EQ(recorded_argv(),
              (std::vector<std::string>{"-v", "quiet", "-print_format", "json", "-show_format",
                                        "-show_streams", "-show_data", "-x.mkv"}));
    ASSERT_TRUE(run_ffprobe("", false, context).ok());
    EXPECT_EQ(recorded_argv().back(), "");
    EXPECT_EQ(recorded_argv().size(), 7u);
}

// extradata is removed from stream objects only: the format object keeps its copy, and the
// non-object entry 7 is left alone. The expected order shows that the last key, codec_type, takes
// extradata's old place and codec_name comes after it.
TEST_F(RunFfprobeTest, StreamsLoseExtradataAndTheLastKeyTakesItsPlace) {
    write_fake(
        {R"({"streams":[{"index":0,"extradata":"00 11","codec_name":"h264","codec_type":"video"},)"
         R"(7,{"index":1}],"format":{"extradata":"kept"}})",
         "", 0});
    auto result = run_ffprobe("/media/a.mkv", true, context);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(json_dump_compact(*result),
              R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264"},7,{"index":1}],)"
              R"("format":{"extradata":"kept"}})");
}

// Byte 0xFF is not valid UTF-8. The read replaces it with U+FFFD (bytes EF BF BD) instead of
// failing the parse.
TEST_F(RunFfprobeTest, InvalidUtf8OutputIsReplacedNotRejected) {
    write_fake(
        {"{\"title\":\"a\xff"
         "b\"}",
         "", 0});
    auto result = run_ffprobe("/media/a.mkv", false, context);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ((*result)["title"],
              "a\xEF\xBF\xBD"
              "b");
}

// When the program cannot be started, the read fails with a fixed message that names no path.
// Recording it logs a single WARN, with no ERROR or stderr line, and no tracked process is left
// behind.
TEST_F(RunFfprobeTest, MissingProgramGivesTheStartErrorAndOneWarn) {
    use_program((dir.path() / "no-such-ffprobe").string());
    auto result = run_ffprobe("/media/a.mkv", false, context);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "FFprobe encountered a silent error while extracting data");
    record(std::move(result));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "WARN FFprobe encountered a silent error while extracting data"}));
    EXPECT_EQ(get_scanner_read(file_record, "ffProbeRead"),
              "\"FFprobe encountered a silent error while extracting data\"");
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

// The fake ends with exec sleep 1 so that the child stays alive long enough to be seen. While it
// runs, its tracker entry names the program plus " launching..." and has this test process as its
// parent. After the read returns, the entry is gone and the pid no longer exists, so the child was
// reaped.
TEST_F(RunFfprobeTest, TrackerHoldsTheChildWhileItRunsAndNotAfter) {
    const std::string program = write_fake({"{\"a\":1}", "", 0, "exec sleep 1"});
    auto probe = std::async(std::launch::async,
                            [&] { return run_ffprobe("/media/a.mkv", false, context).ok(); });
    std::optional<IprocInfo> seen;
    test::poll_until([&] {
        for (const auto& [key, info] : snapshot_process_tracker()) {
            // Signal 0 sends nothing; kill only checks whether the pid still exists.
            if (::kill(static_cast<pid_t>(info.pid), 0) == 0) seen = info;
        }
        return seen.has_value();
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->filename, program + " launching...");
    EXPECT_EQ(seen->ppid, static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(probe.get());
    EXPECT_TRUE(snapshot_process_tracker().empty());
    EXPECT_NE(::kill(static_cast<pid_t>(seen->pid), 0), 0);  // reaped, not left a zombie
}

// The fake leaves a background sleep running and then execs a second one, so a timeout has two
// processes to end. The 300 ms limit must end the read well within 20 s. No descendant may remain
// within 5 s, so the background sleep must be killed as well, not only the script.
TEST_F(RunFfprobeTest, HungFfprobeIsKilledWithItsDescendantsAndTheReadFails) {
    test::become_subreaper();
    write_fake({"{\"a\":1}", "", 0, "sleep 60 &\nexec sleep 60"});
    const auto start = std::chrono::steady_clock::now();
    auto result = run_ffprobe("/media/a.mkv", false, context, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_FALSE(result.ok());
    // A limit of 300 ms appears as 0.3 seconds in the message.
    EXPECT_EQ(result.error(),
              "FFprobe did not finish within 0.3 seconds on this file: \"/media/a.mkv\"");
    record(std::move(result));
    EXPECT_EQ(get_scanner_read(file_record, "ffProbeRead"),
              R"("FFprobe did not finish within 0.3 seconds on this file: \"/media/a.mkv\"")");
    EXPECT_EQ(results.ffprobe.status, "error");
    EXPECT_TRUE(test::wait_until_no_descendants(5s));
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

TEST(FfprobeTimeLimit, IsTenMinutes) {
    // Pins this constant at ten minutes.
    EXPECT_EQ(kFfprobeTimeLimit, std::chrono::minutes(10));
}

}  // namespace
}  // namespace vornu
