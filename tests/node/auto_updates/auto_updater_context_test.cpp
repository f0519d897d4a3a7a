/*
 * Checks that new_auto_updater copies the paths, logger and server connection into a new context.
 * It also gives the server client its own logger with the same path and takes a snapshot of the
 * global updater tracker at that moment. Every per-update field starts empty, with no updater
 * process and no update lock. The tracker is changed after creation to show that the snapshot does
 * not follow it.
 */
#include "node/auto_updates/auto_updater_context.h"

#include <gtest/gtest.h>

#include "node/utils/plain_fetch.h"

namespace vornu {
namespace {

TEST(NewAutoUpdater, CopiesTheCallersRecordsAndSnapshotsTheTracker) {
    // The tracker is global state, so its values are set before the context is made.
    ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::UpdateReadyVersion, std::string("2.82.01")));
    ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::RestartInProgress, true));
    RuntimePaths paths;
    paths.rootDataPath = "/data";
    Logger logger;
    logger.path = "/data/logs/Vornu_Node_Log.txt";
    ServerConnection connection;
    connection.host = "server";
    connection.apiKey = "key";

    const AutoUpdaterContext context = new_auto_updater(paths, logger, connection);
    // Changed after creation: the context must still show true below.
    ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::RestartInProgress, false));

    EXPECT_EQ(context.runtimePaths.rootDataPath, "/data");
    EXPECT_EQ(context.logger.path, logger.path);
    EXPECT_EQ(context.serverClient.host, "server");
    EXPECT_EQ(context.serverClient.apiKey, "key");
    // ASSERT stops the test here if the client has no logger, before it is dereferenced on the
    // next line.
    ASSERT_TRUE(context.serverClient.logger);
    EXPECT_EQ(context.serverClient.logger->path, logger.path);
    // The snapshot keeps the values of the moment it was made.
    EXPECT_TRUE(context.trackerCache.RestartInProgress);
    EXPECT_EQ(context.trackerCache.UpdateReadyVersion, "2.82.01");
    EXPECT_TRUE(context.targetVersion.empty() && context.downloadUrl.empty());
    EXPECT_FALSE(context.archiveSha256);
    // Archive downloads run under the plain fetches' limits.
    EXPECT_EQ(context.downloadLimits.low_speed_bytes_per_s, PLAIN_FETCH_LOW_SPEED_BYTES_PER_S);
    EXPECT_EQ(context.downloadLimits.connect, PLAIN_FETCH_CONNECT_TIMEOUT);
    EXPECT_TRUE(context.archivePath.empty() && context.downloadPath.empty() &&
                context.newVersionDir.empty() && context.unzipDir.empty());
    EXPECT_FALSE(context.updaterProcess);
    EXPECT_FALSE(context.updateLockHeld);
}

}  // namespace
}  // namespace vornu
