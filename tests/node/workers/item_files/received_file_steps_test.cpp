// The report steps around a job: exact lines in order, and the read/write
// test that leaves the path as it found it.
#include "node/workers/item_files/received_file_steps.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_reports.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The fixture context carries the tool paths, a captured logger, the worker id w1 and the type
// healthcheckgpu, and these values reappear in the expected report lines.
class ReportSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("vornuConfig", "{}");
        // Report lines are posted to the fake server; a 200 reply to every POST path lets each
        // part be accepted.
        server.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
        context.connection = *parse_server_url(server.base_url(), "key");
        context.nodeConfig.ffmpegPath = "/opt/ffmpeg";
        context.nodeConfig.handbrakePath = "/opt/HandBrakeCLI";
        context.nodeConfig.mkvpropeditPath = "/opt/mkvpropedit";
        context.logger = log.logger();
        context.workerId = "w1";
        context.workerType = "healthcheckgpu";
    }

    // Waits for count report lines from the server and strips the "Worker[w1]:" prefix each one
    // carries, so the expectations hold only the text.
    std::vector<std::string> lines(size_t count) const {
        std::vector<std::string> out;
        for (std::string line : test::wait_for_job_report_lines(server, count))
            out.push_back(line.substr(std::string("Worker[w1]:").size()));
        return out;
    }

    test::EnvGuard env;
    test::TempDir dir;
    test::LogCapture log;
    test::FakeServerSession server;
    WorkerJobContext context;
    // The job object handed to every step; it carries only a jobId.
    const Json job = {{"jobId", "j1"}};
};

// Each call reports a step line followed by thirteen one-key objects. Values are normalised: the
// string "true" and the number 1 give false for the boolean settings, the number 5 gives "" for a
// text setting, and settings not given show "" or false.
TEST_F(ReportSteps, ReceivedFileShowsTheConfigurationAsThirteenObjects) {
    const Json args = {{"gpuSelect", "1"},
                       {"allowGpuDoCpu", "true"},
                       {"logFullCliOutput", true},
                       {"runMkvpropedit", 1},
                       {"dontCleanWorkerCacheFolder", true},
                       {"thoroughHealthCheckCpuExtraArgs", "-hwaccel auto"},
                       {"thoroughHealthCheckGpuExtraArgs", 5}};
    // The third argument has no originalLibraryFile, so the first step line shows an empty
    // original path.
    read_worker_job_config(context, args, {{"job", job}}, job);
    read_worker_job_config(context, Json::object(),
                           {{"originalLibraryFile", {{"file", "/m/a b.mkv"}}}}, job);
    // 28 lines are two calls of 14 lines each, in call order.
    const auto all = lines(28);
    const std::vector<std::string> first(all.begin(), all.begin() + 14);
    EXPECT_EQ(first, (std::vector<std::string>{
                         R"([Step W01] Received file, original: "")",
                         R"({"workerType":"healthcheckgpu"})",
                         R"({"ffmpegPath":"/opt/ffmpeg"})",
                         R"({"handbrakePath":"/opt/HandBrakeCLI"})",
                         R"({"mkvpropeditPath":"/opt/mkvpropedit"})",
                         R"({"gpuSelect":"1"})",
                         R"({"allowGpuDoCpu":false})",
                         R"({"thoroughHealthCheckCpuExtraInputArgs":""})",
                         R"({"thoroughHealthCheckGpuExtraInputArgs":""})",
                         R"({"thoroughHealthCheckCpuExtraArgs":"-hwaccel auto"})",
                         R"({"thoroughHealthCheckGpuExtraArgs":""})",
                         R"({"logFullCliOutput":true})",
                         R"({"runMkvpropedit":false})",
                         R"({"dontCleanWorkerCacheFolder":true})",
                     }));
    // The second call takes the original path from originalLibraryFile.file and shows it quoted,
    // with its space kept.
    EXPECT_EQ(all[14], R"([Step W01] Received file, original: "/m/a b.mkv")");
}

// Four steps give 8, 5, 2 and 2 lines, 17 in all. The cycle 3 appears as [C3], and an argument
// containing a space is quoted after "Args:" and two spaces. The sizes 2 and 1.5 are printed as
// given, and a negative frame count is reported unchanged.
TEST_F(ReportSteps, CommandPreparationLines) {
    prepare_command_and_args(context, {.job = job,
                                       .cacheFileStem = "a-VornuCacheFile-x",
                                       .cacheFilePath = "/c/a-VornuCacheFile-x.mkv",
                                       .cliArgs = {"-i", "a b"},
                                       .sourceFileSize = 2,
                                       .cycle = 3});
    create_transcode_args(context, {.job = job, .cliArgs = {}, .sourceFileSize = 1.5});
    log_safety_check_passed(context, job);
    check_file_frame_count(context, job, -3);
    const std::string safety =
        "Performing safety check on worker config to see if old transcode args/container match "
        "new ones";
    EXPECT_EQ(lines(17), (std::vector<std::string>{
                             "[Step W04] [C3] Preparing command",
                             R"(Cache file stem: "a-VornuCacheFile-x")",
                             R"(Cache file path: "/c/a-VornuCacheFile-x.mkv")",
                             "Create transcode args",
                             R"(Args:  -i "a b")",
                             "Getting source file size",
                             "Source file size: 2",
                             safety,
                             "Create transcode args",
                             "Args:  ",
                             "Getting source file size",
                             "Source file size: 1.5",
                             safety,
                             "Safety check complete, all good",
                             "Updating Node relay: Processing",
                             "[1/2] Checking file frame count",
                             "[2/2] Frame count -3",
                         }));
}

// A regular file and a FIFO are reported as R/W success, while a missing path and a directory get
// the system's error text. The last checks show the file's bytes are kept and no missing file is
// created.
TEST_F(ReportSteps, ReadWriteTestLeavesThePathAsItWas) {
    const std::string file = dir.write_file("a.mkv", "bytes").string();
    const std::string missing = (dir.path() / "none.mkv").string();
    const std::string folder = (dir.path() / "sub").string();
    fs::create_directory(folder);
    const std::string fifo = (dir.path() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Report lines follow the call order: file, missing path, folder, then FIFO.
    for (const std::string& path : {file, missing, folder, fifo})
        check_path_read_write(context, job, path);
    EXPECT_EQ(lines(4), (std::vector<std::string>{
                            "[1/2] R/W success:\"" + file + "\"",
                            "[1/2] R/W [-error-]:\"" + missing + "\":No such file or directory",
                            "[1/2] R/W [-error-]:\"" + folder + "\":Is a directory",
                            "[1/2] R/W success:\"" + fifo + "\"",
                        }));
    // Only the two failures also reach the node's log, as ERROR lines holding the bare system
    // text.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR No such file or directory",
                                                     "ERROR Is a directory"}));
    EXPECT_EQ(test::read_file(file), "bytes");
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace vornu
