#include "core/auto_updates/service_manager_probe.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

// Each case runs the probe against a stand-in systemctl first on PATH (or
// none at all); every test case runs in its own process under CTest.
TEST(DetectServiceManager, ReadsInvocationIdThenTheUnitLineOfSystemctl) {
    test::become_subreaper();
    struct Case {
        const char* name;
        const char* invocationId;  // nullptr: unset
        const char* systemctl;     // script body; nullptr: no systemctl at all
        bool expected;
        const char* line;
    };
    const Case cases[] = {
        {"invocation id", "4f1c", "echo none", true,
         "INFO [AutoUpdate] Service manager detected: systemd (INVOCATION_ID set)"},
        {"empty invocation id", "", nullptr, true,
         "INFO [AutoUpdate] Service manager detected: systemd (INVOCATION_ID set)"},
        {"unit line", nullptr,
         "[ \"$1 $2\" = \"status $PPID\" ] || exit 3; echo '* vornu-node.SERVICE - Node'; "
         "echo '   CGroup: /system.slice/vornu-node.service'",
         true,
         "INFO [AutoUpdate] Service manager detected: systemd (process tracked by systemctl)"},
        // A terminal of a desktop session: only the CGroup line has ".service".
        {"cgroup line only", nullptr,
         "echo '* session-2.scope - Session 2'; "
         "echo '   CGroup: /user.slice/user-1000.slice/user@1000.service/app.slice'",
         false, "INFO [AutoUpdate] No service manager detected"},
        {"hangs past the limit", nullptr, "echo 'x.service'; exec sleep 60", false,
         "INFO [AutoUpdate] No service manager detected"},
        {"no systemctl", nullptr, nullptr, false, "INFO [AutoUpdate] No service manager detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir bin;
        test::EnvGuard env;
        if (c.invocationId)
            env.set("INVOCATION_ID", c.invocationId);
        else
            env.unset("INVOCATION_ID");
        if (c.systemctl) {
            const auto fake =
                bin.write_file("systemctl", std::string("#!/bin/sh\n") + c.systemctl + "\n");
            ::chmod(fake.c_str(), 0755);
        }
        env.set("PATH", bin.str() + ":/usr/bin:/bin");
        if (!c.systemctl) env.set("PATH", bin.str());
        test::LogCapture log;
        EXPECT_EQ(detect_service_manager(log.logger()), c.expected);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace vornu
