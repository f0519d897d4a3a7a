/*
 * Checks the scan command on a mapped node. A file object whose "file" is not a non-empty text is
 * refused before anything is logged. A server path is scanned on the node as the real file the
 * path translator points to, and the record comes back in the server's view of the path. The
 * fixture sets the config environment, a mapped node type and a translator from "/srv/media" to a
 * temporary folder. The scan helper calls the command with empty scan types, an empty object, a
 * null Json and false.
 */
#include "node/workers/records/scan_individual_file_command.h"

#include <gtest/gtest.h>

#include <string>

#include "core/process/child_process.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

class ScanCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("vornuConfig", "{}");
        env.unset("runTests");
        config.nodeType = "mapped";
        // Maps the server prefix to the temp folder, so "/srv/media/clip.mkv" is read from the
        // folder's own clip.mkv.
        config.pathTranslators = {IpathTranslators{"/srv/media", dir.str()}};
    }
    Result<Json> scan(const Json& file) {
        return scan_individual_file_command(config, RuntimePaths{}, log.logger(), file,
                                            IscanTypes{}, Json::object(), Json(), false);
    }

    test::EnvGuard env;
    test::TempDir dir;
    test::LogCapture log;
    NodeConfig config;
};

TEST_F(ScanCommandTest, FileObjectWithoutAPathTextIsRefusedBeforeAnyScan) {
    // The four inputs are a missing key, a number, an empty text, and a bare string in place of an
    // object; all get the same error.
    for (const char* file : {R"({})", R"({"file":7})", R"({"file":""})", R"("a.mkv")"}) {
        const auto scanned = scan(Json::parse(file));
        ASSERT_FALSE(scanned.ok()) << file;
        EXPECT_EQ(scanned.error(), "scan command file.file is required") << file;
    }
    // The refusal comes before any logging.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ScanCommandTest, ServerPathIsScannedOnTheNodeAndAnsweredInTheServersView) {
    const std::string clip = (dir.path() / "clip.mkv").string();
    // Uses ffmpeg to make a one-second 320x240 test pattern encoded with libx264, so the probe has
    // a real stream to read.
    auto made =
        run_captured({.program = "ffmpeg",
                      .args = {"-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=size=320x240:duration=1", "-c:v", "libx264", clip}});
    // On failure the message shows ffmpeg's stderr if it ran, or the launch error if it did not.
    ASSERT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error());

    const auto scanned = scan(Json::parse(R"({"file":"/srv/media/clip.mkv","DB":"lib1"})"));
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    // Both _id and file keep the server path, and DB passes through unchanged.
    EXPECT_EQ((*scanned)["_id"], Json("/srv/media/clip.mkv"));
    EXPECT_EQ((*scanned)["file"], Json("/srv/media/clip.mkv"));
    EXPECT_EQ((*scanned)["DB"], Json("lib1"));
    EXPECT_EQ((*scanned)["container"], Json("mkv"));
    // Width comes from the probe data of the first stream.
    EXPECT_EQ((*scanned)["ffProbeData"]["streams"][0]["width"], Json(320));
    // Nothing of the node's own folder reaches the server.
    EXPECT_EQ(json_dump_compact(*scanned).find(dir.str()), std::string::npos);
}

}  // namespace
}  // namespace vornu
