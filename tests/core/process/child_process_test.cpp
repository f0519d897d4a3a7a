/*
 * Exercises starting, feeding, reading, waiting for and killing child processes through
 * spawn_child and ChildProcess, on both ways of starting. Readers drain standard output and error
 * together. A read ends as Eof, as Deadline, or as GaveUp once a grace has passed after the child
 * exited. Killing works on whole trees, so several tests make the test process a subreaper to keep
 * orphaned grandchildren countable and confirm none remain. The fixture ignores SIGPIPE, so
 * writing to a dead child reports an error instead of ending the test.
 */
#include "core/process/child_process.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/env.h"
#include "core/process/ignore_sigpipe.h"
#include "core/process/process_tree.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using test::become_subreaper;
using test::poll_until;
using test::process_alive;
using test::wait_until_no_descendants;

// Runs the script with /bin/sh -c; arguments pushed after it become $0, $1 and so on.
SpawnOptions shell(const std::string& script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    return o;
}

// Records a failure without stopping the test and returns null, so callers check the pointer with
// ASSERT.
std::shared_ptr<ChildProcess> start(const SpawnOptions& options) {
    auto child = spawn_child(options);
    if (!child) ADD_FAILURE() << "spawn failed: " << child.error();
    return child ? *child : nullptr;
}

// Waits until `pid` has at least `count` live descendants.
void wait_for_descendants(pid_t pid, size_t count) {
    // Counts only descendants still alive, so exited ones awaiting reaping do not satisfy the
    // wait.
    const bool appeared = poll_until([&] {
        size_t live = 0;
        for (pid_t d : descendants_of(pid, list_processes()))
            live += process_alive(d) ? 1 : 0;
        return live >= count;
    });
    // FAIL returns from this helper only; the calling test carries on with the failure recorded.
    if (!appeared) FAIL() << "descendants of " << pid << " did not appear";
}

class ChildProcessTest : public ::testing::Test {
  protected:
    // Ignoring SIGPIPE in the test process turns a write to a closed pipe into the "Broken pipe"
    // error checked below.
    void SetUp() override { ignore_sigpipe(); }
};

TEST_F(ChildProcessTest, StartFailuresAreErrors) {
    test::TempDir dir;
    struct Case {
        std::string program;
        std::string cwd;
        std::string error;
    };
    // Error texts are the system's error strings: a folder cannot be executed, and a missing
    // working folder fails the start just as a missing program does.
    const Case cases[] = {
        {"/nonexistent/tool", "", "No such file or directory"},
        {"no-such-tool-on-path-xyz", "", "No such file or directory"},
        {dir.str(), "", "Permission denied"},  // a folder is not a program
        {"/bin/true", dir.str() + "/missing", "No such file or directory"},
    };
    // Both ways of starting: posix_spawn, and fork and exec for a child with
    // a parent-death signal.
    for (const int death_signal : {0, SIGKILL}) {
        for (const auto& c : cases) {
            SpawnOptions o;
            o.program = c.program;
            o.cwd = c.cwd;
            o.parent_death_signal = death_signal;
            auto child = spawn_child(o);
            ASSERT_FALSE(child.ok()) << c.program;
            EXPECT_EQ(child.error(), c.error) << c.program << " signal " << death_signal;
        }
    }
}

TEST_F(ChildProcessTest, StandardStreamsEnvironmentAndFolder) {
    test::TempDir dir;
    // Set in the node's own environment, so the child inherits it as an overlay.
    env_set("VORNU_TEST_OVERLAY", "from-overlay");

    auto o = shell("cat; echo \"$VORNU_TEST_OVERLAY|$EXTRA|$(pwd)\"; echo err >&2; exit 3");
    o.stdin_mode = Stdio::Pipe;
    o.cwd = dir.str();
    o.extra_env = {{"EXTRA", "added"}};
    auto child = start(o);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->write_stdin("typed\n").ok());
    // Closing stdin lets cat see end of input and go on to the echo lines.
    child->close_stdin();
    const auto out = child->read_all();
    EXPECT_EQ(out.out, "typed\nfrom-overlay|added|" +
                           std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(out.err, "err\n");
    EXPECT_EQ(out.end, ReadEnd::Eof);
    EXPECT_EQ(child->wait().text(), "exit code: 3");

    // An explicit environment replaces the node's entirely; null input reads as empty.
    auto bare = shell("cat; echo \"[$VORNU_TEST_OVERLAY][$ONLY]\"");
    bare.env = std::vector<std::string>{"ONLY=this"};
    auto second = start(bare);
    ASSERT_TRUE(second);
    // VORNU_TEST_OVERLAY is absent from the explicit environment, so it prints as empty between
    // the brackets.
    EXPECT_EQ(second->read_all().out, "[][this]\n");
    EXPECT_TRUE(second->wait().success());

    // Null output: nothing to read, the reader returns at once.
    auto quiet = shell("echo lost; echo lost >&2");
    quiet.stdout_mode = Stdio::Null;
    quiet.stderr_mode = Stdio::Null;
    auto third = start(quiet);
    ASSERT_TRUE(third);
    const auto none = third->read_all();
    // Both streams are discarded, so read_all has nothing to collect.
    EXPECT_EQ(none.out + none.err, "");
    EXPECT_TRUE(third->wait().success());
}

TEST_F(ChildProcessTest, ChildGetsDefaultSignalsAndDeadChildGivesBrokenPipe) {
    // The node ignores SIGPIPE; its children must not.
    auto child = start(shell("grep SigIgn /proc/self/status"));
    ASSERT_TRUE(child);
    const std::string line = child->read_all().out;
    // The line must start with "SigIgn:\t", eight characters, so the hex mask begins at offset 8.
    ASSERT_EQ(line.rfind("SigIgn:\t", 0), 0u) << line;
    // Only the classic signals 1-31: the C library keeps its own real-time
    // signals to itself.
    EXPECT_EQ(std::stoull(line.substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << line;
    child->wait();

    auto o = shell("exit 0");
    o.stdin_mode = Stdio::Pipe;
    auto dead = start(o);
    ASSERT_TRUE(dead);
    dead->wait();
    // A 1 MiB block written after the child has exited and been reaped, when its stdin pipe has no
    // reader left.
    const std::string block(1 << 20, 'x');
    const auto written = dead->write_stdin(block);
    ASSERT_FALSE(written.ok());
    // The error is EPIPE's text; without the ignored SIGPIPE this write would end the test
    // process.
    EXPECT_EQ(written.error(), "Broken pipe");
}

// What the child finds on starting: its group, standard input, environment,
// folder, signal dispositions and mask; the same whichever way it starts.
TEST_F(ChildProcessTest, BothWaysOfStartingGiveTheChildTheSameSetup) {
    test::TempDir dir;
    // The sed strips everything up to the command name's closing ") ", so $3 is the process group;
    // the link of fd 0 shows where stdin points.
    const std::string script =
        "set -- $(cat /proc/$$/stat | sed 's/.*) //'); pgid=$3; "
        "echo \"$$ $pgid $(readlink /proc/$$/fd/0) $EXTRA $(pwd)\"; "
        "grep -E '^(SigBlk|SigIgn)' /proc/self/status; echo err >&2";
    for (const int death_signal : {0, SIGKILL}) {
        for (const bool new_group : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "signal " << death_signal << " group " << new_group);
            auto o = shell(script);
            o.cwd = dir.str();
            o.extra_env = {{"EXTRA", "added"}};
            o.new_process_group = new_group;
            o.parent_death_signal = death_signal;
            auto child = start(o);
            ASSERT_TRUE(child);
            const auto out = child->read_all();
            EXPECT_TRUE(child->wait().success());
            std::istringstream lines(out.out);
            pid_t pid = 0, pgid = 0;
            std::string input, extra, folder, blk, blk_mask, ign, ign_mask;
            // Tokens arrive as pid, group, stdin target, EXTRA, folder, then "SigBlk:" with its
            // mask and "SigIgn:" with its mask.
            lines >> pid >> pgid >> input >> extra >> folder >> blk >> blk_mask >> ign >> ign_mask;
            // Confirms both labels fell where expected, so the masks were taken from the right
            // tokens.
            ASSERT_EQ(blk + ign, "SigBlk:SigIgn:") << out.out;
            EXPECT_EQ(pid, child->pid());
            // Without a new group the child stays in the test process's group.
            EXPECT_EQ(pgid, new_group ? child->pid() : getpgrp());
            // Standard input that was not asked for is /dev/null on both ways of starting.
            EXPECT_EQ(input, "/dev/null");
            EXPECT_EQ(extra, "added");
            EXPECT_EQ(folder, std::filesystem::canonical(dir.path()).string());
            EXPECT_EQ(std::stoull(ign_mask, nullptr, 16) & 0x7fffffffULL, 0u) << out.out;
            EXPECT_EQ(std::stoull(blk_mask, nullptr, 16) & 0x7fffffffULL, 0u) << out.out;
            EXPECT_EQ(out.err, "err\n");
        }
    }
}

// The signal belongs to the thread that spawned the child: it fires when
// that thread ends, and only for a child that asked for it.
TEST_F(ChildProcessTest, ParentDeathSignalFiresWhenTheSpawningThreadEnds) {
    for (const int death_signal : {SIGKILL, 0}) {
        SCOPED_TRACE(death_signal);
        std::shared_ptr<ChildProcess> child;
        // The spawning thread ends right after the start, which is what fires the signal for a
        // child that asked for one.
        std::thread spawner([&] {
            auto o = shell("exec sleep 300");
            o.parent_death_signal = death_signal;
            child = start(o);
        });
        spawner.join();
        ASSERT_TRUE(child);
        if (death_signal != 0) {
            const auto status = child->wait_for(60s);
            ASSERT_TRUE(status.has_value());
            // Death by a signal is reported as its negative number: -9 for SIGKILL.
            EXPECT_EQ(status->number(), -death_signal);
        } else {
            // With no death signal the child is still sleeping 300 ms after the thread ended.
            EXPECT_FALSE(child->wait_for(300ms).has_value());
            child->kill_tree();
            EXPECT_EQ(child->try_wait()->number(), -9);
        }
    }
}

TEST_F(ChildProcessTest, ReadSizeBoundsEachPiece) {
    auto child = start(shell("dd if=/dev/zero bs=10000 count=1 status=none"));
    ASSERT_TRUE(child);
    ReadOptions options;
    options.max_read_bytes = 4096;
    std::vector<size_t> pieces;
    EXPECT_EQ(child->read_stdout([&](std::string_view c) { pieces.push_back(c.size()); }, options),
              ReadEnd::Eof);
    // 10000 bytes in pieces of at most 4096 needs at least three: 4096 + 4096 + 1808.
    EXPECT_GE(pieces.size(), 3u);
    size_t total = 0;
    for (size_t size : pieces) {
        EXPECT_LE(size, 4096u);
        total += size;
    }
    EXPECT_EQ(total, 10000u);
    child->wait();
}

TEST_F(ChildProcessTest, PollWaitAndKill) {
    auto child = start(shell("exec sleep 300"));
    ASSERT_TRUE(child);
    // try_wait and wait_for both come back empty while the child still runs.
    EXPECT_FALSE(child->try_wait());
    EXPECT_FALSE(child->wait_for(50ms));
    child->kill();
    const auto status = child->wait();
    EXPECT_EQ(status.text(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(status.number(), -9);
    // Once reaped, further kills and waits are harmless and keep the status.
    child->kill();
    // kill_tree on a reaped child is expected to change nothing, and try_wait still returns -9.
    child->kill_tree();
    EXPECT_EQ(child->try_wait()->number(), -9);
}

TEST_F(ChildProcessTest, LinesKeepCarriageReturnsAndTheLastUnterminatedLine) {
    auto child = start(shell("printf 'a\\nb\\r\\n\\nc'; printf 'e1\\ne2' >&2"));
    ASSERT_TRUE(child);
    std::vector<std::string> out, err;
    child->read_lines([&](std::string_view l) { out.emplace_back(l); },
                      [&](std::string_view l) { err.emplace_back(l); });
    // Only "\n" splits lines: the "\r" stays on "b", the empty line is kept, and "c", with no
    // newline, still comes out.
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b\r", "", "c"}));
    EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2"}));
    child->wait();
}

// The tree kill cases: each leaves no descendant running, and the test
// process (in whose group some of these children run) survives.
TEST_F(ChildProcessTest, KillTreeLeavesNoDescendant) {
    // As subreaper the test process adopts orphaned grandchildren, so they still count as its
    // descendants and can be waited for.
    become_subreaper();
    struct Case {
        const char* name;
        std::string script;
        bool new_group;
        size_t descendants;
    };
    const Case cases[] = {
        {"grandchildren", "sleep 300 & sleep 300", false, 2},
        {"ignores SIGTERM", "trap '' TERM; sleep 300 & sleep 300", false, 2},
        {"in own group", "sleep 300 & sleep 300", true, 2},
        // The subshell exits at once, so its sleep is no longer below the
        // child and holds none of its pipes: only the group reaches it.
        {"orphan in own group", "(sleep 300 >/dev/null 2>&1 &); sleep 300", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = shell(c.script);
        o.new_process_group = c.new_group;
        auto child = start(o);
        ASSERT_TRUE(child);
        if (std::string(c.name) == "orphan in own group") {
            // The orphan is no longer below the child, so the count is taken over the test
            // process's descendants: the child's sleep and the orphan.
            EXPECT_TRUE(poll_until([] { return test::live_descendants().size() >= 2; }));
        } else {
            wait_for_descendants(child->pid(), c.descendants);
        }
        kill_process_tree(*child);
        // SIGKILL ends the child even where the script traps SIGTERM.
        EXPECT_EQ(child->try_wait()->number(), -9);
        EXPECT_TRUE(wait_until_no_descendants(5s));
    }
}

TEST_F(ChildProcessTest, DroppedChildIsKilledUnlessDetached) {
    become_subreaper();
    pid_t pid;
    {
        auto child = start(shell("sleep 300 & sleep 300"));
        ASSERT_TRUE(child);
        pid = child->pid();
        // The last owner is dropped at the end of this block, which is expected to kill the child
        // and its background sleep.
        wait_for_descendants(pid, 2);
    }
    EXPECT_FALSE(process_alive(pid));
    EXPECT_TRUE(wait_until_no_descendants(5s));

    {
        auto child = start(shell("exec sleep 300"));
        ASSERT_TRUE(child);
        pid = child->pid();
        // After detach, dropping the owner leaves the process running; the test kills it by hand.
        child->detach();
    }
    EXPECT_TRUE(process_alive(pid));
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_until_no_descendants(5s));
}

// A detached child must not hold a descriptor the node opened without
// close-on-exec, nor share its session: either would tie it to the node.
TEST_F(ChildProcessTest, DetachedChildHasItsOwnSessionAndOnlyNullStreams) {
    become_subreaper();
    int leaked[2];
    // close_other_descriptors is what must keep these ends out of the child; the test closes its
    // own copies right after the start.
    ASSERT_EQ(::pipe(leaked), 0);  // deliberately inheritable
    auto o = shell("exec sleep 300");
    o.stdin_mode = o.stdout_mode = o.stderr_mode = Stdio::Null;
    o.new_session = true;
    o.close_other_descriptors = true;
    auto child = start(o);
    ::close(leaked[0]);
    ::close(leaked[1]);
    ASSERT_TRUE(child);
    const std::string proc = "/proc/" + std::to_string(child->pid());
    const auto descriptors = [&] {
        std::set<std::string> fds;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error))
            fds.insert(entry.path().filename().string() + " " +
                       std::filesystem::read_symlink(entry.path(), error).string());
        return fds;
    };
    // Right after the exec the new program's loader still holds its libraries
    // open; the table is final once "sleep" itself runs. An inherited
    // descriptor would be there from the start and stay.
    const std::set<std::string> null_streams{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    EXPECT_TRUE(poll_until([&] {
        return process_runs_program(child->pid(), "sleep") && descriptors() == null_streams;
    }));
    EXPECT_EQ(descriptors(), null_streams);

    std::ifstream stat(proc + "/stat");
    std::string field;
    std::vector<std::string> fields;
    while (stat >> field)
        fields.push_back(field);
    // Splitting on whitespace holds because "(sleep)" has no spaces, so fields 4 and 5 are the
    // process group and session; both equal to the pid mean the child leads its own session.
    ASSERT_GE(fields.size(), 6u);
    EXPECT_EQ(fields[4], std::to_string(child->pid()));  // process group
    EXPECT_EQ(fields[5], std::to_string(child->pid()));  // session
    kill_process_tree(*child);
    EXPECT_TRUE(wait_until_no_descendants(5s));
}

// A grandchild keeps the output pipe open after the child exited.
TEST_F(ChildProcessTest, ReaderGivesUpAfterTheGraceAndKillsThePipeHolder) {
    become_subreaper();
    // The background sleep inherits the output pipes and keeps them open after the shell exits, so
    // end of file never comes.
    auto child = start(shell("echo before; sleep 300 & echo after >&2; exit 0"));
    ASSERT_TRUE(child);
    ReadOptions options;
    options.eof_grace = 300ms;
    const auto start_time = std::chrono::steady_clock::now();
    const auto out = child->read_all(options);
    // The reader waited at least the grace before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, 300ms);
    EXPECT_EQ(out.end, ReadEnd::GaveUp);
    EXPECT_EQ(out.out, "before\n");
    EXPECT_EQ(out.err, "after\n");
    EXPECT_TRUE(child->wait().success());
    // No descendant remains, so the sleep holding the pipe was killed when the reader gave up.
    EXPECT_TRUE(wait_until_no_descendants(5s));
}

TEST_F(ChildProcessTest, SlowReaderGivesUpAfterFiveSecondsByDefault) {
    EXPECT_EQ(kEofGraceAfterExit, 5000ms);
    become_subreaper();
    auto child = start(shell("echo partial; sleep 300 & exit 0"));
    ASSERT_TRUE(child);
    const auto start_time = std::chrono::steady_clock::now();
    const auto out = child->read_all();
    const auto took = std::chrono::steady_clock::now() - start_time;
    EXPECT_EQ(out.end, ReadEnd::GaveUp);
    EXPECT_EQ(out.out, "partial\n");
    EXPECT_GE(took, 5s);
    // The upper bound keeps a reader that waited out the 300 s sleep from passing.
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(wait_until_no_descendants(5s));
}

TEST_F(ChildProcessTest, DeadlinesKillTheTree) {
    become_subreaper();
    ReadOptions options;
    // The deadline is fixed before the child even starts, so it covers both the start and the
    // read.
    options.deadline = std::chrono::steady_clock::now() + 200ms;
    auto child = start(shell("echo begun; sleep 300 & sleep 300"));
    ASSERT_TRUE(child);
    const auto out = child->read_all(options);
    EXPECT_EQ(out.end, ReadEnd::Deadline);
    EXPECT_EQ(out.out, "begun\n");
    EXPECT_EQ(child->wait().number(), -9);
    EXPECT_TRUE(wait_until_no_descendants(5s));

    // Output closed early, program still running: the limit still holds.
    auto run = run_captured(shell("echo gone; exec >&- 2>&-; sleep 300"), 200ms);
    ASSERT_TRUE(run.ok());
    // The reader sees end of file once output is closed, yet the 200 ms limit still kills the
    // sleeping program and sets timed_out.
    EXPECT_TRUE(run->timed_out);
    EXPECT_EQ(run->out, "gone\n");
    EXPECT_EQ(run->status.number(), -9);

    auto quick = run_captured(shell("echo fine"), 10s);
    ASSERT_TRUE(quick.ok());
    EXPECT_FALSE(quick->timed_out);
    EXPECT_EQ(quick->out, "fine\n");
    EXPECT_TRUE(quick->status.success());
}

// Collects the "pipe:" link targets among a process's descriptors; standard_only limits it to 0, 1
// and 2.
std::set<std::string> pipe_targets(pid_t pid, bool standard_only) {
    std::set<std::string> result;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (standard_only && name != "0" && name != "1" && name != "2") continue;
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("pipe:", 0) == 0) result.insert(target);
    }
    return result;
}

TEST_F(ChildProcessTest, EightConcurrentChildrenAreReadToTheEnd) {
    constexpr int kChildren = 8;
    // Each stream carries 3000000 bytes, far more than a pipe holds, so both must be drained as
    // they fill.
    constexpr size_t kBytes = 3'000'000;
    // Each child writes both streams at once: a reader that drained one
    // stream before the other would deadlock on a full pipe.
    const std::string script =
        "read go; (yes out$0 | head -c 3000000) & yes err$0 | head -c 3000000 >&2; wait";

    std::vector<std::shared_ptr<ChildProcess>> children(kChildren);
    std::vector<CapturedOutput> outputs(kChildren);
    std::vector<ExitStatus> statuses(kChildren);
    // Each barrier counts the eight threads plus the main thread.
    std::barrier started(kChildren + 1);
    std::barrier checked(kChildren + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChildren; ++i) {
        threads.emplace_back([&, i] {
            auto o = shell(script);
            // The index becomes $0 in the script, so each child writes its own words.
            o.args.push_back(std::to_string(i));
            o.stdin_mode = Stdio::Pipe;
            children[i] = start(o);
            // All children exist before the main thread compares descriptors, and "read go" keeps
            // them running until checked releases the threads.
            started.arrive_and_wait();
            checked.arrive_and_wait();
            // A thread whose start failed still passes both barriers before returning, so the
            // others are not left waiting.
            if (!children[i]) return;
            (void)children[i]->write_stdin("go\n");
            children[i]->close_stdin();
            outputs[i] = children[i]->read_all();
            statuses[i] = children[i]->wait();
        });
    }
    started.arrive_and_wait();
    // No child holds a pipe of a sibling.
    for (int i = 0; i < kChildren; ++i) {
        if (!children[i]) continue;
        std::set<std::string> siblings;
        for (int j = 0; j < kChildren; ++j) {
            if (j != i && children[j]) {
                auto own = pipe_targets(children[j]->pid(), true);
                siblings.insert(own.begin(), own.end());
            }
        }
        // A pipe of a sibling's standard streams in this child's table would mean a descriptor
        // leaked between concurrent starts.
        for (const auto& target : pipe_targets(children[i]->pid(), false)) {
            EXPECT_FALSE(siblings.count(target)) << "child " << i << " holds " << target;
        }
    }
    checked.arrive_and_wait();
    for (auto& t : threads)
        t.join();

    const auto expected = [&](const std::string& word) {
        std::string text;
        while (text.size() < kBytes)
            text += word + "\n";
        // Mirrors yes piped into head -c: the repeated line is cut at exactly 3000000 bytes,
        // possibly mid-word.
        text.resize(kBytes);
        return text;
    };
    for (int i = 0; i < kChildren; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outputs[i].end, ReadEnd::Eof);
        // EXPECT_TRUE on the comparison keeps a failure from printing both 3 MB strings.
        EXPECT_TRUE(outputs[i].out == expected("out" + std::to_string(i)));
        EXPECT_TRUE(outputs[i].err == expected("err" + std::to_string(i)));
        EXPECT_EQ(outputs[i].out.size(), kBytes);
        EXPECT_TRUE(statuses[i].success()) << statuses[i].text();
    }
}

}  // namespace
}  // namespace vornu
