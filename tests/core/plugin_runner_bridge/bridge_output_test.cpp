/*
 * Tests how a finished runner's exit status, stdout and stderr tails and reply text become either
 * a JSON value or an error message. `interpret_bridge_output` takes the run output, the reply
 * text, a label spliced into messages and a reply-error flag. The cases show an unparsable reply
 * reported first, then a non-zero exit or signal, then `ok:false`, then a missing value.
 * `bridge_exit_status_text` and `bridge_timeout_error` format status and timeout text, and
 * `log_bridge_stderr_tail` logs the stderr tail through the spec's logger.
 */
#include "core/plugin_runner_bridge/bridge_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace vornu {
namespace {

// Leaves `signal` at its default, so the status is read from `exit_code` alone.
BridgeRunOutput run_output(uint32_t exit_code, std::string out = "", std::string err = "") {
    BridgeRunOutput output;
    output.exit_code = exit_code;
    output.stdout_tail = std::move(out);
    output.stderr_tail = std::move(err);
    return output;
}

// A non-zero exit normally overrides the reply, even `ok:true`. With the flag set and `ok:false`,
// the reply's own error is given instead. The exit code prints in decimal, or in hex when the high
// bit is set (0x80000001). A missing error reads "unknown". A value that is absent or null counts
// as no value. Blank space around the reply is accepted, and so is the three-element array form.
TEST(BridgeOutputTest, InterpretationTable) {
    struct Case {
        std::string name;
        uint32_t exit_code;
        std::string reply;
        bool reply_error;
        std::optional<Json> value;
        std::string error;
    };
    const std::string P = "Plugin runner";
    const std::vector<Case> cases{
        {"value", 0, R"({"ok":true,"value":{"a":1}})", false, Json::parse(R"({"a":1})"), ""},
        {"no value", 0, R"({"ok":true})", false, std::nullopt,
         "Plugin runner response did not include a value"},
        {"null value", 0, R"({"ok":true,"value":null})", false, std::nullopt,
         "Plugin runner response did not include a value"},
        {"ok false", 0, R"({"ok":false,"error":"bad input"})", false, std::nullopt, "bad input"},
        {"ok false no error", 0, R"({"ok":false})", false, std::nullopt, "unknown"},
        {"non-zero exit wins over ok", 1, R"({"ok":true,"value":1})", false, std::nullopt,
         "Plugin runner exited with status exit code: 1; error=unknown; "
         "stderr_tail(max 65536 bytes)=boom"},
        {"reply error flag", 3, R"({"ok":false,"error":"no file"})", true, std::nullopt, "no file"},
        {"reply error flag, ok true", 3, R"({"ok":true,"value":1})", true, std::nullopt,
         "Plugin runner exited with status exit code: 3; error=unknown; "
         "stderr_tail(max 65536 bytes)=boom"},
        {"high bit in hex", 0x80000001u, R"({"ok":false,"error":"e"})", false, std::nullopt,
         "Plugin runner exited with status exit code: 0x80000001; error=e; "
         "stderr_tail(max 65536 bytes)=boom"},
        {"blank around the reply", 0, "  \n{ \"ok\" : true, \"value\": 2 }\n", false, Json(2), ""},
        // A runner whose whole output is the array form: no marker, so the tail is the reply.
        {"array form", 0, "[true,{\"a\":1},null]\n", false, Json::parse(R"({"a":1})"), ""},
        {"array form, ok false", 0, R"([false,null,"bad input"])", false, std::nullopt,
         "bad input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result =
            interpret_bridge_output(run_output(c.exit_code, "", "boom"), c.reply, P, c.reply_error);
        if (c.value) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, *c.value);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// Each tail is 70003 bytes, over the 65536 bound, so both are shown with the truncation prefix and
// keep their last 65536 bytes, ending in END and ERR. The parse failure leads the message even
// though the exit code is 2.
TEST(BridgeOutputTest, UnparsableReplyWinsOverTheExitCodeAndShowsBoundedTails) {
    const std::string out = std::string(70000, 'o') + "END";
    const std::string err = std::string(70000, 'e') + "ERR";
    auto result = interpret_bridge_output(run_output(2, out, err), "no reply here",
                                          "Scanner tool runner", false);
    ASSERT_FALSE(result.ok());
    const std::string& text = result.error();
    EXPECT_EQ(text.rfind("Unable to parse Scanner tool runner response: ", 0), 0u) << text;
    EXPECT_NE(text.find("; response=no reply here; stdout_tail(max 65536 bytes)=[truncated to "
                        "last 65536 bytes] ooo"),
              std::string::npos);
    EXPECT_NE(text.find("END; stderr_tail(max 65536 bytes)=[truncated to last 65536 bytes] eee"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 3), "ERR");
}

TEST(BridgeOutputTest, DeathBySignalIsNamed) {
    // The exit code here is only filler; with `signal` set, the status text names the signal and
    // its name instead.
    BridgeRunOutput output = run_output(static_cast<uint32_t>(-9));
    output.signal = 9;
    EXPECT_EQ(bridge_exit_status_text(output), "signal: 9 (SIGKILL)");
    auto result =
        interpret_bridge_output(output, R"({"ok":true,"value":1})", "Plugin runner", false);
    ASSERT_FALSE(result.ok());
    // A death by signal beats a valid `ok:true` reply.
    EXPECT_EQ(result.error().rfind("Plugin runner exited with status signal: 9 (SIGKILL);", 0), 0u);
    EXPECT_EQ(bridge_timeout_error("Plugin runner", 600),
              "Plugin runner timed out after 600 seconds");
}

// The stderr tail is trimmed at both ends before logging. Blank text gives no line, and a spec
// without a logger logs nothing. The 40000-byte run of "é" is cut to 32768 bytes (16384 two-byte
// characters) and marked "... [truncated]".
TEST(BridgeOutputTest, StderrTailLogLine) {
    test::LogCapture capture;
    BridgeRunnerSpec spec;
    spec.label = "Plugin runner";
    spec.logger = capture.logger();
    log_bridge_stderr_tail(spec, run_output(0, "", "  \n "));  // blank: no line
    log_bridge_stderr_tail(spec, run_output(0, "", "  warn é\n"));
    std::string long_err;
    for (int i = 0; i < 20000; ++i)
        long_err += "é";
    log_bridge_stderr_tail(spec, run_output(0, "", long_err));
    BridgeRunnerSpec silent = spec;
    silent.logger.reset();
    log_bridge_stderr_tail(silent, run_output(0, "", "not logged"));

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO Plugin runner stderr: warn é");
    std::string expected = "INFO Plugin runner stderr: ";
    for (int i = 0; i < 16384; ++i)
        expected += "é";
    EXPECT_EQ(lines[1], expected + "... [truncated]");
}

}  // namespace
}  // namespace vornu
