/*
 * Checks the SHA-256 helpers against fixed digests, both by one-shot hashing of a string and by a
 * streaming Sha256 object fed in pieces. It also checks that hashing a file gives the same digest
 * as hashing its bytes in memory, and that a failure returns the system's error text.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

TEST(Sha256, KnownDigestsWholeAndPieceByPiece) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // One million "a" fed in uneven pieces gives the published digest.
    Sha256 sha;
    const std::string block(999, 'a');
    size_t fed = 0;
    // With 999-byte pieces the loop feeds 1001 of them, which is 999999 bytes. The call after it
    // then feeds a single byte, so the final update is smaller than a block.
    while (fed + block.size() <= 1000000) {
        sha.update(block);
        fed += block.size();
    }
    sha.update(std::string(1000000 - fed, 'a'));
    EXPECT_EQ(sha.hex_digest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // The digest starts afresh after being read.
    sha.update("abc");
    EXPECT_EQ(sha.hex_digest(), sha256_hex("abc"));
}

TEST(Sha256, FileDigestMatchesTheContentOrGivesTheSystemText) {
    test::TempDir dir;
    std::string content;
    // Multiplying by 7, which shares no factor with 256, walks through every byte value as the
    // char wraps, so the content holds all 256 values across many blocks.
    for (int i = 0; i < 200000; ++i)
        content.push_back(static_cast<char>(i * 7));
    const auto file = dir.write_file("data.bin", content);
    auto digest = sha256_file_hex(file);
    ASSERT_TRUE(digest.ok()) << digest.error();
    EXPECT_EQ(*digest, sha256_hex(content));

    auto missing = sha256_file_hex(dir.path() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto folder = sha256_file_hex(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory");
}

}  // namespace
}  // namespace vornu
