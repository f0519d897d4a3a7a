/*
 * Tests file_size_mib and the millisecond time readers. file_size_mib divides the size of the file
 * behind any link by 1048576, and gives 0 when the path cannot be read: missing, empty, or under a
 * non-folder. modified_time_ms and creation_time_ms give whole milliseconds since 1970, and 0 for
 * an absent time or one before 1970. creation_time_ms prefers FileMetadata's birth time over its
 * status-change time.
 */
#include "core/file_scanner/file_times.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

// The expected values are exact binary fractions, for example 512 / 1048576 = 0.00048828125, so
// the doubles can be compared with EXPECT_EQ.
TEST(FileSizeMib, BytesOverOneMebibyteOrZero) {
    test::TempDir dir;
    const auto one_mib = dir.write_file("one", std::string(1048576, 'x'));
    const auto small = dir.write_file("small", std::string(512, 'x'));
    const auto empty = dir.write_file("empty", "");
    std::filesystem::create_symlink(one_mib, dir.path() / "link");
    struct Case {
        std::string path;
        double mib;
    };
    const Case cases[] = {
        {one_mib.string(), 1.0},
        {small.string(), 0.00048828125},
        {empty.string(), 0.0},
        {(dir.path() / "link").string(), 1.0},  // the file behind the link
        {(dir.path() / "missing").string(), 0.0},
        {(small / "below-a-file").string(), 0.0},  // ENOTDIR
        {"", 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_size_mib(c.path), c.mib) << c.path;
    }
}

// For example, 1700000000 s plus 5000000 ns (5 ms) gives 1700000000005, and 1234 ms plus 999 µs
// truncates to 1234.
TEST(FileTimes, WholeMillisecondsSince1970OrZero) {
    const TimePoint epoch{};
    struct Case {
        std::optional<TimePoint> time;
        double ms;
    };
    const Case cases[] = {
        {std::nullopt, 0.0},
        {epoch, 0.0},
        // The fraction of a millisecond is dropped, not rounded.
        {epoch + milliseconds(1234) + microseconds(999), 1234.0},
        {epoch + seconds(1700000000) + nanoseconds(5000000), 1700000000005.0},
        {epoch - milliseconds(1), 0.0},
        {epoch - hours(24 * 365), 0.0},
    };
    for (const Case& c : cases) {
        // A time point has no printer, so the label shows its raw nanosecond count.
        const std::string label =
            c.time ? std::to_string(duration_cast<nanoseconds>(c.time->time_since_epoch()).count())
                   : "absent";
        EXPECT_EQ(modified_time_ms(c.time), c.ms) << label;
        if (!c.time) continue;
        // The creation time: the birth time where one is recorded...
        FileMetadata with_birth;
        with_birth.created = *c.time;
        with_birth.changed = epoch + hours(1);
        EXPECT_EQ(creation_time_ms(with_birth), c.ms) << label;
        // ...else the status-change time.
        FileMetadata without_birth;
        without_birth.changed = *c.time;
        // The modification time is set to a different value, to show that the fallback is the
        // status-change time and not the modification time.
        without_birth.modified = epoch + hours(1);
        EXPECT_EQ(creation_time_ms(without_birth), c.ms) << label;
    }
}

}  // namespace
}  // namespace vornu
