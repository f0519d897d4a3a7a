#include "node/workers/tool_runs/run_cli_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/cli_args.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/process/children_ending_with_node.h"
#include "core/process/exit_process.h"
#include "core/process/ignore_sigpipe.h"
#include "core/sha256.h"
#include "tests/support/poll_until.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/subreaper.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each thread of this process has one entry under /proc/self/task, so comparing the count before
// and after a run shows whether its reader threads ended.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// The process tracker is keyed by the pid written as decimal text.
bool tracked(pid_t pid) {
    return snapshot_process_tracker().count(std::to_string(pid)) > 0;
}

// A worker state whose stop request the tests set directly.
WorkerStateHandle fresh_state() {
    return share_worker_state(new_worker_runtime_state("w1", "transcodecpu", "", false, false));
}

void request_stop(const WorkerStateHandle& state, WorkerKillKind kind, const std::string& cause) {
    // Written under the state's lock because the callbacks that call this run on reader threads
    // while the run itself uses the same state. The kind and cause pick the reason line that heads
    // the stopped run's output.
    auto locked = state->lock();
    locked->killRequest = KillRequest{cause, kind};
}

class RunCliCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Ignoring SIGPIPE turns a write to a closed pipe into an error instead of a signal that
        // ends the test process.
        ignore_sigpipe();
        // As a subreaper, this process adopts orphaned grandchildren such as background sleeps, so
        // the descendant checks still see them after their parent tool is gone.
        test::become_subreaper();
        // A sanitizer runtime starts a helper thread along with the first
        // thread of the process: let it start before counting. The joined
        // thread itself leaves /proc a moment after the join returns.
        pid_t helper = 0;
        std::thread([&helper] { helper = ::gettid(); }).join();
        const fs::path helper_entry = "/proc/self/task/" + std::to_string(helper);
        test::poll_until([&] { return !fs::exists(helper_entry); });
        threads_before_ = thread_count();
    }

    CliCommand tool(const std::string& body, std::vector<std::string> args = {}) {
        return CliCommand{.cliPath = tools_.write_tool("tool", body), .args = std::move(args)};
    }

    // After every run: no process of it, no tracker entry, no reader thread.
    void expect_nothing_left() {
        // Killed processes may take a moment to be reaped, hence a wait rather than a single look.
        EXPECT_TRUE(test::wait_until_no_descendants(10s));
        EXPECT_TRUE(snapshot_process_tracker().empty());
        // The running-tool test sees this count at 1 while its tool runs, so 0 here shows the run
        // undid its count.
        EXPECT_EQ(children_ending_with_node(), 0u);
        EXPECT_EQ(thread_count(), threads_before_);
    }

    test::StandInTools tools_;
    test::TempDir dir_;
    // Each test gets its own state, so a stop request set in one test never reaches another.
    WorkerStateHandle state_ = fresh_state();
    size_t threads_before_ = 0;
};

TEST_F(RunCliCommandTest, MissingProgramIsAnErrorWithTheSystemText) {
    const auto before = snapshot_process_tracker();
    // Spawning fails before any process exists, so the result is an error rather than an outcome,
    // with the system's text for the missing file after the path.
    auto run = run_cli_command({.cliPath = "/nonexistent/tool", .args = {"-x"}}, state_, {});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "b.Error executing binary: /nonexistent/tool No such file or directory");
    // Compared with the snapshot taken before, so a failed spawn leaves no tracker entry.
    EXPECT_EQ(snapshot_process_tracker().size(), before.size());
    expect_nothing_left();
}

TEST_F(RunCliCommandTest, ToolsThatEndByThemselvesGiveTheirOutcomes) {
    struct Case {
        std::string body;
        bool success;
        std::string code;
        std::string output;  // "NOTE": the exit note
    };
    // Only exit 0 succeeds. A tool that wrote nothing or only whitespace gets the exit note as its
    // output. Other output gets a newline after each piece ("hi\n" becomes "hi\n\n"). A death by
    // signal shows as the negated signal number, -11 for SIGSEGV.
    const Case cases[] = {
        {"exit 0", true, "0", ""},
        {"exit 1", false, "1", "NOTE"},
        {"printf ' \\n\\t\\n'; exit 1", false, "1", "NOTE"},
        {"printf 'hi\\n'; exit 3", false, "3", "hi\n\n"},
        {"printf 'done'; exit 0", true, "0", "done\n"},
        {"kill -SEGV $$", false, "-11", "NOTE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto run = run_cli_command(tool(c.body), state_, {});
        ASSERT_TRUE(run.ok()) << run.error();
        const std::string note = "b.Thread closed, code: " + c.code;
        EXPECT_EQ(run->success, c.success);
        EXPECT_FALSE(run->cancelled);
        EXPECT_EQ(run->exitCode, c.code);
        EXPECT_EQ(run->exitNote, note);
        EXPECT_EQ(run->output, c.output == "NOTE" ? note : c.output);
    }
    expect_nothing_left();
}

// Each piece waits for the reader's acknowledgement, so every write is one
// read and one piece.
TEST_F(RunCliCommandTest, RingKeepsTheLast200PiecesEachFollowedByANewline) {
    const auto ack = dir_.path() / "ack";
    ASSERT_EQ(mkfifo(ack.c_str(), 0600), 0);
    // Opening the FIFO read-write returns at once on Linux without waiting for another end. This
    // descriptor is the writer the tool's one-byte reads wait on.
    const int ack_fd = ::open(ack.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(ack_fd, 0);
    // The tool opens the FIFO as descriptor 4 and, after each unterminated piece, blocks for one
    // byte, so the next printf cannot merge into the same read.
    const auto command = tool("exec 4<" + test::shell_quote(ack.string()) +
                              "\nfor i in $(seq 1 250); do printf 'piece %s' $i; "
                              "read -r -n 1 -u 4 _; done");
    std::vector<std::string> pieces;
    auto run = run_cli_command(command, state_, [&](const std::string& piece) {
        pieces.push_back(piece);
        (void)::write(ack_fd, "x", 1);
    });
    ::close(ack_fd);
    ASSERT_TRUE(run.ok()) << run.error();
    // All 250 pieces reach the callback, but the ring drops the oldest 50. The output therefore
    // starts at piece 51, and each kept piece ends with the newline the run adds.
    ASSERT_EQ(pieces.size(), 250u);
    std::string expected;
    for (int i = 51; i <= 250; ++i)
        expected += "piece " + std::to_string(i) + "\n";
    EXPECT_EQ(run->output, expected);
    expect_nothing_left();
}

// dd hands over all 10000 bytes in one write, which the reader takes in reads of at most
// CLI_PIPE_READ_BYTES. At 4096 that is at least 3 pieces, for example 4096, 4096 and 1808.
TEST_F(RunCliCommandTest, OneLargeWriteArrivesInPiecesOfAtMost4096Bytes) {
    std::string block;
    for (int i = 0; i < 10000; ++i)
        block.push_back(static_cast<char>('a' + i % 26));
    const auto file = dir_.write_file("block", block);
    std::vector<std::string> pieces;
    auto run = run_cli_command(
        tool("exec dd if=" + test::shell_quote(file.string()) + " bs=10000 count=1 status=none"),
        state_, [&](const std::string& piece) { pieces.push_back(piece); });
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_GE(pieces.size(), 3u);
    std::string joined, collected;
    for (const auto& piece : pieces) {
        EXPECT_LE(piece.size(), CLI_PIPE_READ_BYTES);
        joined += piece;
        collected += piece + "\n";
    }
    // The joined pieces equal the block, so no byte is lost or reordered across reads, and the
    // output shows each piece followed by a newline.
    EXPECT_EQ(joined, block);
    EXPECT_EQ(run->output, collected);
}

TEST_F(RunCliCommandTest, BothPipesReachTheCallbackEachFromItsOwnThread) {
    // The two readers can call the callback at the same time, so the map is guarded by this mutex.
    std::mutex lock;
    std::map<std::string, std::set<std::thread::id>> seen;
    auto run = run_cli_command(tool("printf out; printf err >&2; printf out; printf err >&2"),
                               state_, [&](const std::string& piece) {
                                   std::lock_guard guard(lock);
                                   for (const char* word : {"out", "err"}) {
                                       if (piece.find(word) != std::string::npos)
                                           seen[word].insert(std::this_thread::get_id());
                                   }
                               });
    ASSERT_TRUE(run.ok()) << run.error();
    // Each word is seen from exactly one thread, the two threads differ, and neither is the test's
    // own thread, so each pipe has its own reader.
    ASSERT_EQ(seen["out"].size(), 1u);
    ASSERT_EQ(seen["err"].size(), 1u);
    EXPECT_NE(*seen["out"].begin(), *seen["err"].begin());
    EXPECT_FALSE(seen["out"].count(std::this_thread::get_id()));
    EXPECT_FALSE(seen["err"].count(std::this_thread::get_id()));
    EXPECT_NE(run->output.find("out"), std::string::npos);
    EXPECT_NE(run->output.find("err"), std::string::npos);
}

TEST_F(RunCliCommandTest, RunningToolIsTrackedLeadsItsGroupAndReadsNothing) {
    const auto release = dir_.path() / "release";
    // The script prints its own pid, then loops until the callback creates the release file,
    // keeping the tool alive while the callback inspects it.
    const auto command = tool("echo $$; while [ ! -e " + test::shell_quote(release.string()) +
                              " ]; do pause 0.05; done; exit 0");
    pid_t pid = 0;
    auto run = run_cli_command(command, state_, [&](const std::string& piece) {
        // Only the first piece carries the pid; later pieces are ignored.
        if (pid != 0) return;
        pid = std::stoi(piece);
        EXPECT_TRUE(tracked(pid));
        // While the tool runs, its tracker entry's filename is the path plus " launching...", the
        // tool leads its own process group, and its standard input is /dev/null.
        EXPECT_EQ(snapshot_process_tracker()[std::to_string(pid)].filename,
                  command.cliPath + " launching...");
        EXPECT_EQ(getpgid(pid), pid);
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
        EXPECT_EQ(children_ending_with_node(), 1u);
        std::ofstream(release.string()) << "go";
    });
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->success);
    ASSERT_NE(pid, 0);
    expect_nothing_left();
}

TEST_F(RunCliCommandTest, StopRequestKillsAToolThatIgnoresTermAndItsGrandchildren) {
    struct Case {
        WorkerKillKind kind;
        std::string cause;
        std::string body;
        std::string output;
    };
    // Each tool ignores SIGTERM and leaves background sleeps, one of them under a further shell,
    // so only killing the whole tree ends the run. The output is the reason line for the kind and
    // cause, then the pieces each with a newline ("started\n" becomes "started\n\n").
    const Case cases[] = {
        {WorkerKillKind::Cancel, "user",
         "trap '' TERM; sleep 300 & sh -c 'sleep 300' & echo started; wait",
         "Item was cancelled by user.\nstarted\n\n"},
        {WorkerKillKind::Kill, "killWorker", "trap '' TERM; sleep 300 & echo started; wait",
         "Item worker was killed by a node command.\nstarted\n\n"},
        // A cause without a reason text and only blank output: nothing.
        {WorkerKillKind::Cancel, "server", "trap '' TERM; sleep 300 & echo; wait", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        // A new state per case, as nothing here clears a stop request once it is set.
        auto state = fresh_state();
        auto run = run_cli_command(tool(c.body), state, [&](const std::string& piece) {
            // The third case prints only a newline, so its stop is requested on that bare piece.
            if (piece.find("started") != std::string::npos || piece == "\n")
                request_stop(state, c.kind, c.cause);
        });
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_TRUE(run->cancelled);
        EXPECT_FALSE(run->success);
        EXPECT_FALSE(run->exitNote.has_value());
        // The tool dies by SIGKILL, so the code is -9 and there is no exit note.
        EXPECT_EQ(run->exitCode, "-9");
        EXPECT_EQ(run->output, c.output);
        expect_nothing_left();
    }
}

TEST_F(RunCliCommandTest, TimeOutKillsTheTreeAndEndsWithTheCommandAndTheLastOutput) {
    struct Case {
        std::string text;  // written before the clock jumps; "" writes nothing
        std::string tail;
    };
    // The tail is the trimmed output after a "Last 200 lines of CLI log:" heading, and it appears
    // only when the output holds more than whitespace; "  frame 7 encoded  \n" becomes "frame 7
    // encoded".
    const Case cases[] = {
        {"  frame 7 encoded  \n", "\nLast 200 lines of CLI log:\nframe 7 encoded"},
        {" \n\t", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto command =
            tool("printf " + test::shell_quote(c.text) + "; sleep 300 & sleep 300 & wait",
                 {"-i", "my clip.mkv"});
        // With nothing to write there is no output to wait for, so the clock may jump on its
        // second reading.
        std::atomic<bool> wrote{c.text.empty()};
        std::atomic<int> calls{0};
        std::mutex lock;
        std::string seen;
        const auto start = std::chrono::steady_clock::now();
        CliRunOptions options;
        // The clock reads the start once, then 12 hours later once the
        // output is in.
        options.now = [&] {
            return calls++ > 0 && wrote ? start + std::chrono::seconds(CLI_COMMAND_TIMEOUT_SECS)
                                        : start;
        };
        options.poll_interval = 20ms;
        auto run = run_cli_command(
            command, state_,
            [&](const std::string& piece) {
                std::lock_guard guard(lock);
                seen += piece;
                // The text may arrive in several pieces, so it is gathered until whole. Only then
                // may the clock jump, so the tail always holds the full text.
                if (seen == c.text) wrote = true;
            },
            options);
        // A timeout ends as an error, not an outcome; 43200 seconds is twelve hours.
        ASSERT_FALSE(run.ok());
        EXPECT_EQ(run.error(), "Worker command timed out after 43200 seconds: " +
                                   join_cli_args_for_log(command.cliPath, command.args) + c.tail);
        expect_nothing_left();
    }
}

TEST_F(RunCliCommandTest, CallbackThatThrowsEndsItsReaderAndTheRunStillEnds) {
    // A million bytes on standard error would block the tool on a full pipe
    // if the failed reader left its end open.
    auto run = run_cli_command(tool("printf first >&2; head -c 1000000 /dev/zero >&2; echo done"),
                               state_, [](const std::string& piece) {
                                   // Throws on the standard error piece that starts with first,
                                   // which ends that pipe's reader.
                                   if (piece.rfind("first", 0) == 0)
                                       throw std::runtime_error("callback failed");
                               });
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->success);
    // The throwing piece is still in the output, so a piece is kept whether or not its callback
    // throws.
    EXPECT_EQ(run->output.rfind("first", 0), 0u) << run->output.substr(0, 100);
    // The standard output reader goes on, and success shows the script ran through to its last
    // command.
    EXPECT_NE(run->output.find("done\n"), std::string::npos);
    expect_nothing_left();
}

class RealToolRunTest : public RunCliCommandTest {
  protected:
    void SetUp() override {
        RunCliCommandTest::SetUp();
        // The threadsafe style has EXPECT_EXIT run each death test in a freshly started copy of
        // the test binary rather than in a plain fork of this threaded process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    CliCommand endless_ffmpeg(const fs::path& clip) {
        // -stream_loop -1 loops the input forever, so this encode ends only when stopped; -nostdin
        // keeps ffmpeg off standard input.
        return {.cliPath = "/usr/bin/ffmpeg",
                .args = {"-nostdin", "-hide_banner", "-stream_loop", "-1", "-i", clip.string(),
                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "copy", "-f",
                         "matroska", "-y", (dir_.path() / "out.mkv").string()},
                .cliType = "ffmpeg"};
    }
    const fs::path clip_ = test::test_clip({test::ClipSize::P480, 2, "mkv"});
    // Digest of the input clip, compared after each run to show that the stopped encode left it
    // unchanged.
    const std::string clip_digest_ = sha256_file_hex(clip_).value();
};

TEST_F(RealToolRunTest, CancelByUserStopsARealFfmpegTranscode) {
    // The stop is requested on the first piece holding frame=, so the encode is killed while it is
    // running.
    auto run = run_cli_command(endless_ffmpeg(clip_), state_, [&](const std::string& piece) {
        if (piece.find("frame=") != std::string::npos)
            request_stop(state_, WorkerKillKind::Cancel, "user");
    });
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->cancelled);
    EXPECT_FALSE(run->exitNote.has_value());
    const std::string reason = "Item was cancelled by user.\n";
    // The reason line heads the output, followed by the ffmpeg output already read.
    EXPECT_EQ(run->output.rfind(reason, 0), 0u) << run->output;
    EXPECT_NE(run->output.find("frame="), std::string::npos);
    EXPECT_EQ(sha256_file_hex(clip_).value(), clip_digest_);
    expect_nothing_left();
}

TEST_F(RealToolRunTest, KillStopsARealHandBrakeTranscode) {
    // A ten-second 1080p clip with the veryslow preset keeps HandBrakeCLI encoding long enough for
    // its Encoding: task progress to arrive before the kill.
    const auto clip = test::test_clip({test::ClipSize::P1080, 10, "mkv"});
    const std::string digest = sha256_file_hex(clip).value();
    const CliCommand command{.cliPath = "/usr/bin/HandBrakeCLI",
                             .args = {"-i", clip.string(), "-o", (dir_.path() / "out.mkv").string(),
                                      "-e", "x264", "--encoder-preset", "veryslow", "-q", "30"},
                             .cliType = "handbrake"};
    auto run = run_cli_command(command, state_, [&](const std::string& piece) {
        if (piece.find("Encoding: task") != std::string::npos)
            request_stop(state_, WorkerKillKind::Kill, "killWorker");
    });
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->cancelled);
    EXPECT_EQ(run->output.rfind("Item worker was killed by a node command.", 0), 0u) << run->output;
    EXPECT_EQ(sha256_file_hex(clip).value(), digest);
    expect_nothing_left();
}

// With SIGCHLD ignored the kernel reaps the tool itself and the exit status
// is lost: the run must fail, not pass as exit code 0.
[[noreturn]] void run_with_lost_exit_status(const CliCommand& command) {
    test::become_subreaper();
    // With SIGCHLD ignored, the kernel reaps children as they exit, and waiting for them yields no
    // status.
    signal(SIGCHLD, SIG_IGN);
    // Counted inside the death-test child, whose own threads are the baseline.
    const size_t threads = thread_count();
    auto state = fresh_state();
    auto run = run_cli_command(command, state, {});
    // Any ok result fails through exit code 1, and a leftover process, thread or entry gives 2;
    // only a clean error gives 0.
    if (run.ok()) {
        std::fprintf(stderr, "run passed: success %d\n", run->success);
        std::_Exit(1);
    }
    std::fprintf(stderr, "error [%s]\n", run.error().c_str());
    // The grandchild is killed before the call returns, but ends (and its
    // reader threads leave /proc) when the scheduler gets to it: on a busy
    // machine that can be after this point.
    const auto settled = [&] {
        return test::live_descendants().empty() && thread_count() == threads &&
               snapshot_process_tracker().empty() && children_ending_with_node() == 0;
    };
    if (!test::poll_until(settled)) {
        std::fprintf(stderr, "left behind\n");
        std::_Exit(2);
    }
    std::_Exit(0);
}

TEST_F(RealToolRunTest, LostExitStatusIsAnErrorAndLeavesNothingBehind) {
    // The grandchild keeps the pipes open after the tool is gone.
    const auto command = tool("echo hi; sleep 300 & exit 0");
    // The death-test child must exit 0, and its standard error must hold the error text printed
    // above.
    EXPECT_EXIT(run_with_lost_exit_status(command), testing::ExitedWithCode(0),
                "error \\[exit status unknown\\]");
    // The parent, as subreaper, must also see the grandchild gone.
    expect_nothing_left();
}

// The process ends while ffmpeg runs, by its own hand or by SIGKILL.
[[noreturn]] void end_during_ffmpeg(const CliCommand& command, bool sigkill) {
    // On the first frame= piece, the process either kills itself with SIGKILL or ends through
    // exit_process(0). Exit code 3 marks a run that returned without either.
    auto state = fresh_state();
    (void)run_cli_command(command, state, [&](const std::string& piece) {
        if (piece.find("frame=") == std::string::npos) return;
        if (sigkill) ::kill(getpid(), SIGKILL);
        exit_process(0);
    });
    std::_Exit(3);
}

TEST_F(RealToolRunTest, NodeEndingItselfOrKilledLeavesNoProcessOfTheRun) {
    const auto command = endless_ffmpeg(clip_);
    // ffmpeg is started by the death-test child, and once that child ends this subreaper adopts
    // any survivor, so the wait checks that no process of the run outlives the node.
    EXPECT_EXIT(end_during_ffmpeg(command, false), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(test::wait_until_no_descendants(10s));
    EXPECT_EXIT(end_during_ffmpeg(command, true), testing::KilledBySignal(SIGKILL), "");
    EXPECT_TRUE(test::wait_until_no_descendants(10s));
    // Stopping ffmpeg mid-encode both ways left the input clip unchanged.
    EXPECT_EQ(sha256_file_hex(clip_).value(), clip_digest_);
}

}  // namespace
}  // namespace vornu
