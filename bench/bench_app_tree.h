// What the in-process benchmarks set up alike: a temporary application tree
// that borrows the staged node's scripts and runtime (with the test pnpm
// stand-in), and a 10 s 1080p clip from the one test-clip generator.
// Header only; benchmarks run alone.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/process/child_process.h"

namespace vornu::bench {

// `root`/app with the staged srcug and script runtime; returns that folder.
inline std::filesystem::path make_bench_app(const std::filesystem::path& root,
                                            const std::filesystem::path& staged,
                                            const std::filesystem::path& source) {
    namespace fs = std::filesystem;
    const fs::path app = root / "app";
    fs::create_directories(app / "runtime");
    fs::create_directory_symlink(staged / "srcug", app / "srcug");
    fs::create_symlink(staged / "runtime" / "Vornu_Node_Runtime",
                       app / "runtime" / "Vornu_Node_Runtime");
    fs::copy_file(source / "tests/fixtures/fake-pnpm.js", app / "runtime" / "pnpm");
    fs::permissions(app / "runtime" / "pnpm", fs::perms::owner_all);
    return app;
}

// A 10 s 1080p H.264 clip at `clip`; false (with the reason on standard
// error) when it could not be made.
inline bool make_bench_clip(const std::filesystem::path& source, const std::filesystem::path& root,
                            const std::string& clip) {
    SpawnOptions make;
    make.program = "node";
    make.args = {(source / "tools/make-test-clip/make-h264-cc.js").string(),
                 "--plain",
                 "--size",
                 "1920x1080",
                 "--seconds",
                 "10",
                 "--damaged",
                 (root / "damaged.mp4").string(),
                 clip,
                 "ffmpeg"};
    auto made = run_captured(make, std::chrono::minutes(5));
    if (!made || !made->status.success() || !std::filesystem::exists(clip)) {
        std::fprintf(stderr, "the clip was not made: %s\n", made ? made->err.c_str() : "");
        return false;
    }
    return true;
}

}  // namespace vornu::bench
