/*
 * Tests three job prechecks with table-driven cases. check_source_file_access returns the size of
 * a regular file or an error text that starts with the task label. ensure_cache_work_dir creates a
 * work directory or reports the system's error text. check_job_info_name_fits limits the byte
 * length of the job-info file's name. Each SourceTree test gets a fresh temporary tree, and
 * SCOPED_TRACE names the path of any failing case.
 */
#include "node/workers/item_files/job_prechecks.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/long_names.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// A source tree with one of everything a source path may meet.
class SourceTree : public ::testing::Test {
  protected:
    // The tree holds a five-byte file, the media folder holding it, a FIFO, and links to the file
    // and to the FIFO; each case below picks one of them.
    void SetUp() override {
        file = dir.write_file("media/a.mkv", "12345").string();
        folder = (dir.path() / "media").string();
        fifo = (dir.path() / "media/pipe.mkv").string();
        // The ASSERT stops SetUp if the pipe cannot be made, so no later case runs against a
        // missing FIFO.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Two links show that the check follows links: the link to the regular file is accepted,
        // while the link to the FIFO is refused like the FIFO itself.
        fs::create_symlink(file, dir.path() / "media/link.mkv");
        fs::create_symlink(fifo, dir.path() / "media/link-to-pipe.mkv");
    }
    test::TempDir dir;
    // All three are absolute paths; folder is the directory that holds the file and the FIFO.
    std::string file, folder, fifo;
};

TEST_F(SourceTree, SourceAccessAcceptsOnlyRegularFiles) {
    const std::string link = (dir.path() / "media/link.mkv").string();
    const std::string pipe_link = (dir.path() / "media/link-to-pipe.mkv").string();
    const std::string missing = (dir.path() / "media/none.mkv").string();
    // A path below a regular file fails with ENOTDIR ("Not a directory") rather than ENOENT, and
    // that text is expected in the error unchanged.
    const std::string below_file = file + "/x.mkv";
    struct Case {
        std::string path;
        std::string label;
        std::string error;  // empty: accepted
    };
    // Spaces and tabs around a path are ignored, and a path of only whitespace counts as missing;
    // the " " + folder case expects the trimmed path in its message.
    const std::vector<Case> cases = {
        {file, "Transcode", ""},
        {"  " + file + " \t", "Transcode", ""},
        {link, "flow", ""},
        {" \t ", "Healthcheck", "Healthcheck task is missing source file path"},
        {"", "Transcode", "Transcode task is missing source file path"},
        {missing, "Transcode",
         "Transcode source file is not accessible: " + missing + ": No such file or directory"},
        {below_file, "Healthcheck",
         "Healthcheck source file is not accessible: " + below_file + ": Not a directory"},
        {" " + folder, "Transcode", "Transcode source path is not a file: " + folder},
        {fifo, "Transcode", "Transcode source path is not a file: " + fifo},
        {pipe_link, "flow", "flow source path is not a file: " + pipe_link},
        {"/dev/null", "Healthcheck", "Healthcheck source path is not a file: /dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto checked = check_source_file_access(c.path, c.label);
        if (c.error.empty()) {
            ASSERT_TRUE(checked.ok()) << checked.error();
            // Every accepted case, the link included, must report the 5 bytes of "12345", so a
            // link is measured by its target's size.
            EXPECT_EQ(*checked, 5u);
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

// A bound Unix socket leaves a socket file at the path, which is neither a regular file nor a
// FIFO, and it must get the same "not a file" message.
TEST_F(SourceTree, SocketIsNoSource) {
    const std::string socket_path = (dir.path() / "s.mkv").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed-size buffer; this guards that the temporary path fits, and the zeroed
    // address supplies the terminating zero after the copy.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const auto checked = check_source_file_access(socket_path, "Transcode");
    ::close(fd);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "Transcode source path is not a file: " + socket_path);
}

// Success means the directory exists afterwards, even if it existed before; a regular file or FIFO
// at the path, or any path below a file, fails with the system's "Not a directory" text.
TEST_F(SourceTree, CacheWorkDirIsCreatedOrExplained) {
    // The cache folder does not exist yet, so this case also needs missing parent directories to
    // be created.
    const std::string nested = (dir.path() / "cache/vornu-workDir2-j1").string();
    const std::string below_file = file + "/work";
    struct Case {
        std::string path;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {nested, ""},
        {" " + nested + " ", ""},  // exists now: still success
        {folder, ""},
        {" \t", "Transcode task is missing cache work directory"},
        {below_file,
         "Unable to create transcode cache directory " + below_file + ": Not a directory"},
        {file, "Unable to create transcode cache directory " + file + ": Not a directory"},
        {fifo, "Unable to create transcode cache directory " + fifo + ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Status made = ensure_cache_work_dir(c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(made.ok()) << made.error();
        } else {
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error(), c.error);
        }
    }
    // After all cases the nested directory must remain, and the file refused as a work directory
    // must still hold its five bytes, unreplaced.
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(test::read_file(file), "12345");
}

// Bytes count, not characters, and only the file's own name: its folders may
// be as long as they are.
TEST(JobInfoNameFits, UpToTheFileNameLimitOfItsJobInfoFile) {
    // This 300-byte folder alone would exceed 255, so a pass for the first case shows only the
    // last path component is counted.
    const std::string folder = "/" + std::string(300, 'f') + "/";
    struct Case {
        std::string name;
        // Each listed count is the name's byte count plus the six bytes of ".vornu": a 249-byte
        // name gives 255 and fits, while a 250-byte name gives 256 and is refused.
        size_t bytes;  // of "{name}.vornu"; over 255: refused
    };
    const Case cases[] = {
        {test::name_of_bytes(240, ".mkv"), 246},
        {test::name_of_bytes(249, ".mkv", "日"), 255},
        {test::name_of_bytes(250, ".mkv"), 256},
        {test::name_of_bytes(255, ".mkv", "😀"), 261},
    };
    for (const auto& c : cases) {
        const std::string path = folder + c.name;
        const Status fits = check_job_info_name_fits(path);
        if (c.bytes <= 255) {
            EXPECT_TRUE(fits.ok()) << fits.error();
            continue;
        }
        ASSERT_FALSE(fits.ok()) << c.bytes;
        // The message shows the full path with its folders, but the number it reports is the
        // name's byte count only.
        EXPECT_EQ(fits.error(),
                  "File name too long: the job-info file \"" + path +
                      ".vornu\" that the node keeps beside the file would have a name of " +
                      std::to_string(c.bytes) +
                      " bytes, over the limit of 255 bytes for a file name");
    }
}

}  // namespace
}  // namespace vornu
