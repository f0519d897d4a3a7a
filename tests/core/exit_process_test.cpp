#include "core/exit_process.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vornu {
namespace {

TEST(ExitProcess, EndsWithTheCodeAndFlushesBufferedOutput) {
    for (const int code : {0, 1, 3}) {
        EXPECT_EXIT(
            {
                // Fully buffered: without the flush the text would be lost.
                std::setvbuf(stderr, nullptr, _IOFBF, 4096);
                std::fputs("buffered before exit", stderr);
                exit_process(code);
            },
            testing::ExitedWithCode(code), "buffered before exit");
    }
}

}  // namespace
}  // namespace vornu
