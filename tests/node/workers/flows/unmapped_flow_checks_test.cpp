/*
 * Tests the two unmapped-node checks. check_unmapped_flow_output uploads a flow's local output to
 * the server only on an unmapped node whose server path and local path differ and whose local file
 * exists. check_unmapped_file_job_info writes a ".vornu" job-info file beside a flow file, or
 * appends a problem line when it cannot. The first test counts requests on a fake server that
 * records uploads; the second runs a table of cases against one shared file.
 */
#include "node/workers/flows/unmapped_flow_checks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/sha256.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The three calls that must not upload come first, so the empty request list at the end shows none
// of them reached the server.
TEST(UnmappedFlowOutput, UploadedOnlyWhenTheServerCannotSeeIt) {
    test::EnvGuard env;
    env.set("vornuConfig", "{}");
    test::TempDir dir;
    test::FakeServerSession server;
    // Every POST gets 200 with an empty object, so a request made by the check cannot fail on its
    // answer.
    server.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
    server.receive_uploads("/api/v2/file/upload");
    const ServerConnection connection = *parse_server_url(server.base_url(), "key");
    NodeConfig config;
    config.nodeID = "n1";
    config.serverURL = server.base_url();
    const std::string local = dir.write_file("out.mkv", std::string(5000, 'o')).string();
    const std::string missing = (dir.path() / "none.mkv").string();

    config.nodeType = "mapped";
    // On a mapped node the check succeeds and sends nothing, even though the local file is
    // missing.
    EXPECT_TRUE(check_unmapped_flow_output(connection, config, "w1", "/srv/out.mkv", missing).ok());
    config.nodeType = "unmapped";
    // On an unmapped node, equal server and local paths also succeed with no request, the file
    // again missing.
    EXPECT_TRUE(check_unmapped_flow_output(connection, config, "w1", missing, missing).ok());
    // Differing paths with no local file give an error that names the local path.
    const Status absent = check_unmapped_flow_output(connection, config, "w1", "/srv/x", missing);
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error(), "Unmapped flow output is not available on the node: " + missing);
    EXPECT_TRUE(server.requests().empty());

    ASSERT_TRUE(check_unmapped_flow_output(connection, config, "w1", "/srv/out.mkv", local).ok());
    const Json records = server.requests();
    ASSERT_EQ(records.size(), 1u);
    const Json upload = records[0]["upload"];
    // The upload carries the local file's SHA-256 and a filePath field set to the server path, not
    // the local one.
    EXPECT_EQ(upload["files"][0]["sha256"], *sha256_file_hex(local));
    EXPECT_NE(std::find(upload["fields"].begin(), upload["fields"].end(),
                        Json::array({"filePath", "/srv/out.mkv"})),
              upload["fields"].end());
}

TEST(UnmappedFileJobInfo, WrittenBesideFlowFilesOutsideTheWorkFolder) {
    test::TempDir dir;
    const std::string file = dir.write_file("cache/out.mkv", "x").string();
    const std::string work = dir.write_file("cache/vornu-workDir2-j1/out.mkv", "x").string();
    // This path treats a regular file as a folder, so writing its info file fails with "Not a
    // directory".
    const std::string below_file = file + "/inner.mkv";
    NodeConfig unmapped;
    unmapped.nodeType = "unmapped";
    NodeConfig mapped;
    mapped.nodeType = "mapped";
    const Json job = {{"jobId", "j1"}};
    struct Case {
        const char* name;
        // Held by reference; the cases only point at the two configs above, which outlive the
        // loop.
        const NodeConfig& config;
        Json job;
        std::string path;
        std::string reference;
        bool written;
        std::string problem;
    };
    // Each case differs from "beside a flow file" in one input, and only that case writes; a job
    // id of one space counts as blank.
    const std::vector<Case> cases = {
        {"mapped node", mapped, job, file, "/ref", false, ""},
        {"the reference itself", unmapped, job, file, file, false, ""},
        {"inside a work folder", unmapped, job, work, "/ref", false, ""},
        {"blank job id", unmapped, {{"jobId", " "}}, file, "/ref", false, ""},
        {"beside a flow file", unmapped, job, file, "/ref", true, ""},
        {"cannot be written", unmapped, job, below_file, "/ref", false,
         "Unable to write unmapped flow ownership info for " + below_file + ": Not a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The info file is removed before every case, so its presence afterwards reflects that
        // case alone.
        fs::remove(file + ".vornu");
        // Starting with text shows the check appends its problem line rather than replacing the
        // string.
        std::string problems = "before\n";
        check_unmapped_file_job_info(c.config, c.job, c.reference, c.path, problems);
        EXPECT_EQ(problems, "before\n" + c.problem);
        EXPECT_EQ(fs::exists(file + ".vornu"), c.written);
        if (c.written) {
            // The info file holds the job as compact JSON.
            EXPECT_EQ(test::read_file(file + ".vornu"), R"({"jobId":"j1"})");
        }
    }
    // The file inside the work folder never got an info file, whichever case ran.
    EXPECT_FALSE(fs::exists(work + ".vornu"));
}

}  // namespace
}  // namespace vornu
