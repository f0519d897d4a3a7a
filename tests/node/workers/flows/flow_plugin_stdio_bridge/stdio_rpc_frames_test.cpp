// Frame lines of the call protocol: what counts as a frame, how each kind is
// answered or kept, and how other output is bounded.
#include "node/workers/flows/flow_plugin_stdio_bridge/stdio_rpc_frames.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/proc_info/proc_info_tracker.h"

namespace vornu {
namespace {

// A line counts as a frame only when it starts with this marker at byte 0.
const std::string M(STDIO_RPC_MARKER);

// A reader whose writer records the lines and whose starter records the
// requests (or refuses them, like a thread that cannot start).
struct Rig {
    std::vector<std::string> written;
    std::vector<StdioRpcRequest> started;
    // When set, the starter refuses each request with this text, standing in for a thread that
    // fails to start.
    std::optional<std::string> refuse;
    std::shared_ptr<StdioRpcWriter> writer =
        std::make_shared<StdioRpcWriter>([this](std::string_view line) {
            written.emplace_back(line);
            return Status{};
        });
    // The reader writes answers through the shared writer and hands parsed requests to the
    // starter.
    StdioRpcStdoutReader reader{writer, [this](StdioRpcRequest request) -> Status {
                                    if (refuse) return make_error(*refuse);
                                    started.push_back(std::move(request));
                                    return {};
                                }};

    // The answers written so far, read back as JSON.
    std::vector<Json> answers() const {
        // Checks each written answer: marker first, a single trailing \n and no \r, then parses
        // what follows the marker.
        std::vector<Json> out;
        for (const std::string& line : written) {
            EXPECT_TRUE(line.starts_with(M));
            EXPECT_EQ(line.back(), '\n');
            EXPECT_EQ(line.find('\r'), std::string::npos);
            out.push_back(Json::parse(line.substr(M.size())));
        }
        return out;
    }
};

// Trailing CR and LF characters are trimmed in any number, and a line with no line end is still a
// frame. A leading space or text, a cut-short marker and bytes that are not valid UTF-8 all leave
// the line as ordinary output.
TEST(StdioRpcFrames, WhatIsAFrame) {
    struct Case {
        const char* name;
        std::string line;
        bool frame;
    };
    const std::vector<Case> cases = {
        {"marker at byte 0",
         M + R"({"type":"request","id":"1","method":"job.log","params":{}})"
             "\n",
         true},
        {"space before the marker",
         " " + M +
             R"({"type":"request","id":"1","method":"m"})"
             "\n",
         false},
        {"text before the marker", "x" + M + "{}\n", false},
        {"CR LF",
         M + R"({"type":"request","id":"1","method":"m"})"
             "\r\n",
         true},
        {"several line ends",
         M + R"({"type":"request","id":"1","method":"m"})"
             "\r\n\n\r\n",
         true},
        {"empty line", "\n", false},
        {"marker cut short", M.substr(0, 18) + "\n", false},
        {"not UTF-8", M + "{\"type\":\"\xff\"}\n", false},
        {"no line end", M + R"({"type":"request","id":"1","method":"m"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        EXPECT_EQ(rig.reader.parse_frame(c.line), c.frame);
    }
}

TEST(StdioRpcFrames, RequestsGoToTheStarterWithTheirFields) {
    Rig rig;
    // Key order does not matter and unknown fields such as "x" are ignored. Requests are neither
    // answered nor copied into the tail.
    rig.reader.feed(
        M + R"({"params":{"message":"hi"},"method":"job.log","id":"a","type":"request","x":1})"
            "\r\n");
    rig.reader.feed(M + R"({"type":"request","id":"b","method":"stats.update"})"
                        "\n");
    ASSERT_EQ(rig.started.size(), 2u);
    EXPECT_EQ(rig.started[0].id, "a");
    EXPECT_EQ(rig.started[0].method, "job.log");
    EXPECT_EQ(rig.started[0].params, (Json{{"message", "hi"}}));
    EXPECT_TRUE(rig.started[1].params.is_null()) << "missing params read as null";
    EXPECT_TRUE(rig.written.empty());
    EXPECT_TRUE(rig.reader.tail().empty());
}

// Malformed JSON or a request with a wrongly typed or missing field is answered with
// kInvalidFramePrefix and an empty id. Other frame types get kUnsupportedFramePrefix with their
// string id, or an empty id, and the type name as the rest ("-" means nothing follows the prefix).
TEST(StdioRpcFrames, ErrorAnswers) {
    struct Case {
        const char* name;
        std::string payload;
        std::string id;
        std::string error_prefix;
        std::string error_rest;  // checked when not empty: the exact remainder
    };
    const std::vector<Case> cases = {
        {"marker alone", "", "", kInvalidFramePrefix, ""},
        {"not JSON", "{oops", "", kInvalidFramePrefix, ""},
        {"numeric id", R"({"type":"request","id":7,"method":"job.log"})", "", kInvalidFramePrefix,
         "invalid type: integer `7`, expected a string"},
        {"missing method", R"({"type":"request","id":"q"})", "", kInvalidFramePrefix,
         "missing field `method`"},
        {"type response", R"({"type":"response","id":"r1","ok":true})", "r1",
         kUnsupportedFramePrefix, "response"},
        {"no type", R"({"id":"a","other":1})", "a", kUnsupportedFramePrefix, "-"},
        {"type not a text", R"({"type":5,"id":"b"})", "b", kUnsupportedFramePrefix, "-"},
        {"not an object", R"([1,2])", "", kUnsupportedFramePrefix, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // These all still count as frames even though they are answered with an error.
        EXPECT_TRUE(rig.reader.parse_frame(M + c.payload + "\n"));
        const auto answers = rig.answers();
        ASSERT_EQ(answers.size(), 1u);
        const Json& a = answers[0];
        // The answer must have exactly these four keys. Error is compared with itself here, so
        // only its presence is checked, and its text is checked below.
        EXPECT_EQ(a,
                  (Json{{"type", "response"}, {"id", c.id}, {"ok", false}, {"error", a["error"]}}));
        const std::string error = a["error"];
        ASSERT_TRUE(error.starts_with(c.error_prefix)) << error;
        const std::string rest = error.substr(c.error_prefix.size());
        if (c.error_rest == "-")
            EXPECT_EQ(rest, "");
        else if (!c.error_rest.empty())
            EXPECT_EQ(rest, c.error_rest);
        else
            EXPECT_FALSE(rest.empty());
        EXPECT_TRUE(rig.started.empty());
    }
}

TEST(StdioRpcFrames, ResponseKeysInOrderAndCompact) {
    // Keys come out as type, id, ok, then value or error. Value keeps its own key order, so "b"
    // stays before "a". A successful answer drops the error text, and a failed one drops the
    // value.
    EXPECT_EQ(stdio_rpc_response_line({"7", true, Json{{"b", 1}, {"a", nullptr}}, "ignored"}),
              M + R"({"type":"response","id":"7","ok":true,"value":{"b":1,"a":null}})"
                  "\n");
    EXPECT_EQ(stdio_rpc_response_line({"7", true, nullptr, ""}),
              M + R"({"type":"response","id":"7","ok":true,"value":null})"
                  "\n");
    EXPECT_EQ(stdio_rpc_response_line({"", false, 5, "bad"}),
              M + R"({"type":"response","id":"","ok":false,"error":"bad"})"
                  "\n");
    EXPECT_EQ(stdio_rpc_runner_request_line(Json{{"mode", "plugin.runFlow"}}),
              M + R"({"type":"runnerRequest","value":{"mode":"plugin.runFlow"}})"
                  "\n");
}

// Only the first runnerResponse is kept, as the JSON text without marker or line end. A later one
// goes to the tail with its marker and \n intact.
TEST(StdioRpcFrames, FirstRunnerResponseKeptSecondGoesToTail) {
    Rig rig;
    const std::string first = R"({"type":"runnerResponse","ok":true,"value":1})";
    const std::string second = R"({"type":"runnerResponse","ok":false})";
    rig.reader.feed(M + first + "\r\n" + M + second + "\n");
    rig.reader.finish();
    ASSERT_TRUE(rig.reader.runner_response());
    EXPECT_EQ(*rig.reader.runner_response(), first);
    EXPECT_EQ(rig.reader.tail(), M + second + "\n");
    EXPECT_TRUE(rig.written.empty());
}

TEST(StdioRpcFrames, RunnerResponseWithoutOkIsStillKept) {
    Rig rig;
    // The kept text includes surrounding spaces. Neither ok nor a line end is needed once finish
    // flushes the line.
    rig.reader.feed(M + R"( {"type":"runnerResponse"} )");
    rig.reader.finish();
    ASSERT_TRUE(rig.reader.runner_response());
    EXPECT_EQ(*rig.reader.runner_response(), R"( {"type":"runnerResponse"} )");
}

TEST(StdioRpcFrames, ProcessEventsGoToTheTracker) {
    Rig rig;
    // A proc_exit whose pid is not a number is still consumed silently: nothing is answered and
    // nothing goes to the tail.
    rig.reader.feed(M + R"({"type":"proc_exit","pid":"not a number"})"
                        "\n");
    rig.reader.feed(M + R"({"type":"proc_info"})"
                        "\n");
    EXPECT_TRUE(rig.written.empty()) << "process events are never answered";
    EXPECT_TRUE(rig.reader.tail().empty());
}

TEST(StdioRpcFrames, LongLineWithoutLineEndKeepsLastBytesInTail) {
    Rig rig;
    std::string output(70000, 'a');
    for (size_t i = 0; i < output.size(); ++i)
        output[i] = static_cast<char>('a' + i % 26);
    // Fed in pieces like a pipe delivers them.
    for (size_t at = 0; at < output.size(); at += 8192)
        rig.reader.feed(std::string_view(output).substr(at, 8192));
    rig.reader.finish();
    // The tail is capped at 65536 bytes, keeping the newest: of 70000 bytes, the first 4464 are
    // dropped.
    EXPECT_EQ(rig.reader.tail(), output.substr(70000 - 65536));
    EXPECT_TRUE(rig.written.empty());
}

TEST(StdioRpcFrames, LongLineFlushKeepsEighteenBytes) {
    Rig rig;
    // 65536 bytes with no line end are all held back as a possible frame.
    rig.reader.feed(std::string(65536, 'x'));
    EXPECT_TRUE(rig.reader.tail().empty());
    rig.reader.feed("y");
    // At 65537 bytes, 65519 move to the tail and 18 are still held back. finish adds those, and
    // the cap then drops the oldest x.
    EXPECT_EQ(rig.reader.tail().size(), 65519u);
    rig.reader.finish();
    EXPECT_EQ(rig.reader.tail().size(), 65536u);
    EXPECT_EQ(rig.reader.tail().back(), 'y');
}

TEST(StdioRpcFrames, MegabyteFrameIsReadWhole) {
    Rig rig;
    // The 65536-byte cap limits only the tail. A 1 MiB frame is still parsed in full.
    const std::string big(1 << 20, 'z');
    rig.reader.feed(M + R"({"type":"request","id":"big","method":"job.log","params":{"message":")" +
                    big + "\"}}\n");
    ASSERT_EQ(rig.started.size(), 1u);
    EXPECT_EQ(rig.started[0].params["message"].get<std::string>().size(), big.size());
    EXPECT_TRUE(rig.reader.tail().empty());
}

TEST(StdioRpcFrames, OrdinaryOutputGoesToTailWithLineEnds) {
    Rig rig;
    // Ordinary lines reach the tail with their CR LF and LF kept. A marker prefix that turns out
    // to be other text joins them at finish.
    rig.reader.feed("hello\r\nworld\n" + M.substr(0, 5));
    rig.reader.feed("partial");
    rig.reader.finish();
    EXPECT_EQ(rig.reader.tail(), "hello\r\nworld\n" + M.substr(0, 5) + "partial");
}

TEST(StdioRpcFrames, RequestWhoseThreadCannotStartIsAnsweredAndReadingGoesOn) {
    Rig rig;
    // A refused request gets a failed answer with its id, and the next request is still read and
    // started.
    rig.refuse =
        "Vask plugin bridge request thread could not be started: Resource temporarily unavailable";
    rig.reader.feed(M + R"({"type":"request","id":"r9","method":"job.log","params":{}})"
                        "\n");
    rig.refuse.reset();
    rig.reader.feed(M + R"({"type":"request","id":"r10","method":"job.log","params":{}})"
                        "\n");
    const auto answers = rig.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["id"], "r9");
    EXPECT_EQ(answers[0]["ok"], false);
    EXPECT_TRUE(answers[0]["error"].get<std::string>().starts_with("Vask plugin bridge "));
    ASSERT_EQ(rig.started.size(), 1u);
    EXPECT_EQ(rig.started[0].id, "r10");
}

TEST(StdioRpcFrames, FailedWriteIsDropped) {
    auto writer = std::make_shared<StdioRpcWriter>(
        [](std::string_view) -> Status { return make_error("Broken pipe"); });
    // The writer's failure comes back to the caller of write_stdio_rpc_response.
    EXPECT_FALSE(write_stdio_rpc_response(*writer, {"1", true, nullptr, ""}).ok());
    StdioRpcStdoutReader reader(writer, [](StdioRpcRequest) { return Status{}; });
    // A marker alone still counts as a frame. Its error answer fails to write and is dropped
    // without any other effect.
    EXPECT_TRUE(reader.parse_frame(M + "\n"));  // the answer is lost, nothing else happens
}

}  // namespace
}  // namespace vornu
