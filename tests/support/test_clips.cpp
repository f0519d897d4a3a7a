/*
 * Finds or makes the shared test clips. test_clip names the wanted file from its spec and returns
 * it when it is newer than the generator script. Otherwise it takes a file lock on the clip
 * folder, checks again and runs the node generator, which writes the plain clip and its damaged
 * copy in one run. Frame counts and sizes come from the same values the generator is given.
 */
#include "tests/support/test_clips.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "core/process/child_process.h"

namespace vornu::test {
namespace {

namespace fs = std::filesystem;

constexpr int kFramesPerSecond = 25;

fs::path generator() {
    return fs::path(VORNU_SOURCE_DIR) / "tools/make-test-clip/make-h264-cc.js";
}

// Example: {P480, 3 seconds, "mp4", damaged} gives "h264-480p-3s-damaged.mp4".
std::string clip_name(const ClipSpec& spec, bool damaged) {
    return fmt::format("h264-{}-{}s{}.{}", spec.size == ClipSize::P1080 ? "1080p" : "480p",
                       spec.seconds, damaged ? "-damaged" : "", spec.container);
}

// A missing clip sets ec and counts as stale; a clip written before the generator's last change is
// made again.
bool is_current(const fs::path& clip) {
    std::error_code ec;
    const auto made = fs::last_write_time(clip, ec);
    return !ec && made >= fs::last_write_time(generator());
}

// Holds an exclusive lock on the clip folder's lock file while it lives.
class FolderLock {
  public:
    explicit FolderLock(const fs::path& file)
        : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + file.string());
        // Retries until flock grants the lock, so an interrupted wait does not go on unlocked.
        while (flock(fd_, LOCK_EX) != 0) {
        }
    }
    ~FolderLock() { ::close(fd_); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_;
};

}  // namespace

std::string clip_dimensions(ClipSize size) {
    return size == ClipSize::P1080 ? "1920x1080" : "854x480";
}

int clip_frame_count(const ClipSpec& spec) {
    // At 25 frames per second, a 3-second clip has 75 frames.
    return spec.seconds * kFramesPerSecond;
}

fs::path test_clip(const ClipSpec& spec) {
    const fs::path folder = fs::path(VORNU_BINARY_DIR) / "test-clips";
    fs::create_directories(folder);
    const fs::path clip = folder / clip_name(spec, false);
    const fs::path damaged = folder / clip_name(spec, true);
    const fs::path wanted = spec.damaged ? damaged : clip;
    if (is_current(wanted)) return wanted;

    FolderLock lock(folder / ".lock");
    if (is_current(wanted)) return wanted;  // made by another test meanwhile
    SpawnOptions make;
    make.program = "node";
    make.args = {generator().string(),
                 "--plain",
                 "--size",
                 clip_dimensions(spec.size),
                 "--seconds",
                 std::to_string(spec.seconds),
                 "--damaged",
                 damaged.string(),
                 clip.string(),
                 "ffmpeg"};
    auto run = run_captured(make, std::chrono::minutes(5));
    // A zero exit is not enough: the wanted file must also now be newer than the generator.
    if (!run || !run->status.success() || !is_current(wanted)) {
        throw std::runtime_error("test clip " + wanted.string() + " not made: " +
                                 (run ? run->status.text() + " " + run->err : run.error()));
    }
    return wanted;
}

}  // namespace vornu::test
