// Generated media clips for tests that run the real tools.
//
// H.264 + AAC clips at 25 fps, 1080p or 480p, of a given length, in MP4 or
// Matroska, and a copy of each whose middle is damaged (ffmpeg reports
// decoding errors on it). tools/make-test-clip makes them into the build
// tree once and every later test reuses them: a file lock keeps concurrent
// test processes from making the same clip twice, and a clip older than the
// generator is made again. The clips are shared: tests read them and never
// change them (copy one first).
#pragma once

#include <filesystem>
#include <string>

namespace vornu::test {

enum class ClipSize { P1080, P480 };

struct ClipSpec {
    ClipSize size = ClipSize::P1080;
    int seconds = 2;
    std::string container = "mkv";  // "mkv" or "mp4"
    bool damaged = false;
};

// The clip's path; a clip that cannot be made fails the calling test
// (an exception with ffmpeg's error text).
std::filesystem::path test_clip(const ClipSpec& spec = {});

// Frames and width x height of the clip that `spec` describes.
int clip_frame_count(const ClipSpec& spec);
std::string clip_dimensions(ClipSize size);

}  // namespace vornu::test
