#include "node/node_management/auto_updater_v2.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace vornu {
namespace {

TEST(RunUpdateProcess, SaysThatThisBuildCannotUpdateItself) {
    test::LogCapture log;
    const Status result =
        run_update_process(RuntimePaths{}, log.logger(), ServerConnection{}, "2.82.01");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "auto-update is not available in this build");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "ERROR [AutoUpdate] auto-update is not available in this build"});
}

}  // namespace
}  // namespace vornu
