/*
 * Tests the path translator check, which checks each translator's non-empty node path in list
 * order. Each such path gets an INFO line before its check, then an INFO success line or an ERROR
 * line. The first test polls for the lines to appear, so the check finishes apart from the caller.
 * Empty paths and an empty list log nothing.
 */
#include "node/node_management/check_path_translators.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using test::LogCapture;
using test::TempDir;

// Only the node side varies between translators; the server side is fixed.
IpathTranslators translator(const std::string& node) {
    IpathTranslators t;
    t.server = "/server";
    t.node = node;
    return t;
}

TEST(PathTranslatorCheck, EachNonEmptyNodePathIsCheckedInOrder) {
    TempDir tmp;
    LogCapture log;
    const std::string present = tmp.str();
    const std::string missing = tmp.str() + "/missing";
    NodeConfig config;
    config.pathTranslators = {translator(""), translator(present), translator(missing)};
    start_path_translator_check(config, log.logger());
    const std::vector<std::string> expected = {
        "INFO Path translator: Checking Node path: \"" + present + "\"",
        "INFO Path translator: Success: Node path can be accessed: \"" + present + "\"",
        "INFO Path translator: Checking Node path: \"" + missing + "\"",
        "ERROR Path translator: Error: Node path cannot be accessed: \"" + missing + "\"",
    };
    // The check runs apart from the test, so it waits for all four lines before comparing their
    // order.
    EXPECT_TRUE(test::poll_until([&] { return log.lines().size() >= expected.size(); }));
    EXPECT_EQ(log.lines(), expected);
}

TEST(PathTranslatorCheck, OnlyEmptyNodePathsLogNothing) {
    LogCapture log;
    NodeConfig config;
    config.pathTranslators = {translator(""), translator("")};
    start_path_translator_check(config, log.logger());
    // An empty translator list also logs nothing.
    start_path_translator_check(NodeConfig{}, log.logger());
    EXPECT_TRUE(log.lines().empty());
}

TEST(PathTranslatorCheck, FileWhereAFolderIsExpectedCannotBeAccessed) {
    TempDir tmp;
    LogCapture log;
    // A path below a regular file cannot be reached as a folder and must be reported as
    // inaccessible.
    const std::string below_file = tmp.write_file("file", "x").string() + "/below";
    check_translator_node_path(below_file, log.logger());
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "ERROR Path translator: Error: Node path cannot be accessed: \"" +
                               below_file + "\""});
}

}  // namespace
}  // namespace vornu
