/*
 * Tests the streaming scan of a runner's standard output. Each test feeds chunks through
 * append_runner_stdout into one accumulator, then finish_runner_stdout yields an optional reply
 * and a bounded tail that holds every other byte. extract_bridge_response_json then chooses the
 * final answer: the reply when there is one, otherwise the best candidate in the tail or the whole
 * tail.
 */
#include "core/plugin_runner_bridge/runner_stdout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornu {
namespace {

// The accumulator is moved into finish_runner_stdout, so each call scans from a fresh state.
RunnerStdout feed(const std::vector<std::string>& chunks) {
    RunnerStdoutAccumulator accumulator;
    for (const std::string& chunk : chunks)
        append_runner_stdout(accumulator, chunk);
    return finish_runner_stdout(std::move(accumulator));
}

// Every way of cutting the output into two reads finds the same reply.
void expect_reply_at_every_split(const std::string& output, const std::string& reply,
                                 const std::string& tail) {
    // The cut runs from 0 to size inclusive, so a whole output in either read, with an empty read
    // beside it, is checked too.
    for (size_t cut = 0; cut <= output.size(); ++cut) {
        const RunnerStdout result = feed({output.substr(0, cut), output.substr(cut)});
        ASSERT_TRUE(result.reply) << "cut at " << cut;
        EXPECT_EQ(*result.reply, reply) << "cut at " << cut;
        EXPECT_EQ(result.tail, tail) << "cut at " << cut;
    }
}

TEST(RunnerStdoutTest, ReplyAmongLogLinesIsTakenOutOfTheTail) {
    // Only the reply's bytes leave the tail; the line feed after it stays, so the two line feeds
    // meet in "log one\n\nlog two\n".
    expect_reply_at_every_split("log one\n{\"ok\":true,\"value\":42}\nlog two\n",
                                "{\"ok\":true,\"value\":42}", "log one\n\nlog two\n");
}

TEST(RunnerStdoutTest, MarkerSplitAcrossReadsAndByteByByte) {
    const std::string reply = R"({"ok":true,"value":"x"})";
    // The first three marker bytes end one read, the rest start the next.
    RunnerStdout result = feed({"abc{\"o", "k\":true,\"value\":\"x\"}"});
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(*result.reply, reply);
    EXPECT_EQ(result.tail, "abc");

    RunnerStdoutAccumulator accumulator;
    // One byte per read holds back a partial candidate start at every position.
    for (char c : "pre " + reply + " post")
        append_runner_stdout(accumulator, std::string(1, c));
    result = finish_runner_stdout(std::move(accumulator));
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(*result.reply, reply);
    // Two spaces remain: the one before the reply and the one after it.
    EXPECT_EQ(result.tail, "pre  post");
}

TEST(RunnerStdoutTest, BracesAndEscapedQuotesInsideStrings) {
    // The string value holds braces, escaped quotes and a final escaped backslash, so the object
    // ends at the right brace only if string and escape state are tracked.
    const std::string reply = R"({"ok":true,"value":{"s":"a}b{\"c\"}}\\","n":{"m":[1]}}})";
    expect_reply_at_every_split(reply + "\n", reply, "\n");
}

TEST(RunnerStdoutTest, LineFeedInsideACandidateEndsIt) {
    // While streaming, a line feed ends the candidate, so it stays in the tail; the extraction
    // after the run accepts line feeds inside objects.
    const std::string multi_line = "{\"ok\":true,\n\"value\":1}";
    RunnerStdout result = feed({multi_line});
    EXPECT_FALSE(result.reply);
    EXPECT_EQ(result.tail, multi_line);
    // Extraction after the run still finds it in the tail.
    EXPECT_EQ(extract_bridge_response_json(result.reply, result.tail), multi_line);
}

TEST(RunnerStdoutTest, LastValidReplyWinsAndEarlierOnesJoinTheTail) {
    const std::string first = R"({"ok":true,"value":1})";
    const std::string second = R"({"ok":false,"error":"late"})";
    RunnerStdout result = feed({first + "\n" + second + "\n"});
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(*result.reply, second);
    EXPECT_EQ(result.tail, "\n" + first + "\n");

    // An unreadable later candidate does not displace a valid reply.
    result = feed({first + "\n{\"ok\":true,\"ok\":true}\n"});
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(*result.reply, first);
    EXPECT_EQ(result.tail, "\n{\"ok\":true,\"ok\":true}\n");
}

TEST(RunnerStdoutTest, UnfinishedCandidateAndHeldBackBytesEndInTheTail) {
    // Bytes held back as a possible candidate are given back to the tail at finish.
    RunnerStdout result = feed({"abc{\"ok\":tr"});
    EXPECT_FALSE(result.reply);
    EXPECT_EQ(result.tail, "abc{\"ok\":tr");
    result = feed({"xy{\"o"});
    EXPECT_EQ(result.tail, "xy{\"o");
}

TEST(RunnerStdoutTest, TailIsBounded) {
    // With the input 1000 bytes over the limit, only the newest RUNNER_OUTPUT_TAIL_MAX bytes of
    // non-reply output are kept, ending in "end".
    const std::string big(RUNNER_OUTPUT_TAIL_MAX + 1000, 'a');
    RunnerStdout result = feed({big, "{\"ok\":true,\"value\":1}", "end"});
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(result.tail.size(), RUNNER_OUTPUT_TAIL_MAX);
    EXPECT_EQ(result.tail.substr(result.tail.size() - 3), "end");
}

TEST(RunnerStdoutTest, ExtractionFromTheTail) {
    struct Case {
        std::string tail;
        std::string expected;
    };
    const std::vector<Case> cases{
        // No reply: the whole tail.
        {"just logs\n", "just logs\n"},
        // An object nested in an earlier one never wins; a later separate one does.
        {"{\"ok\":true,\n\"value\":{\"ok\":false}}", "{\"ok\":true,\n\"value\":{\"ok\":false}}"},
        {"{\"ok\":true,\n\"value\":1} {\"ok\":false,\n\"error\":\"e\"} rest",
         "{\"ok\":false,\n\"error\":\"e\"}"},
        // A broken candidate is skipped.
        {"{\"ok\":tru\n{\"ok\":true,\n\"value\":2}", "{\"ok\":true,\n\"value\":2}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extract_bridge_response_json(std::nullopt, c.tail), c.expected) << c.tail;
    }
    // A reply from streaming is returned as it is and the tail is ignored.
    EXPECT_EQ(extract_bridge_response_json(std::string("{\"ok\":true}"), "other"), "{\"ok\":true}");
}

}  // namespace
}  // namespace vornu
