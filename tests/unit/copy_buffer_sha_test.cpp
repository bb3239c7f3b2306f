/*
 * Checks the pool of copy buffers and the SHA-256, SHA-512 and Base64 code against fixed expected
 * values. The pool tests depend on which buffers are idle at each moment, so their order of taking
 * and returning matters. The digest tests feed the same data whole and in pieces, because the
 * result must not depend on how the input was cut.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "files/copy_buffer.h"
#include "files/sha.h"
#include "files/sha256_instructions.h"
#include "test_support.h"

namespace kestrova {
namespace {

TEST(CopyBufferTest, NewBufferIsZeroedAndReuseKeepsBytes) {
    // More buffers than the pool keeps idle: the pool is empty afterwards and the last ones
    // taken are new.
    std::vector<CopyBuffer> taken;
    for (int i = 0; i < 64; ++i) taken.push_back(getCopyBuffer());
    ASSERT_TRUE(taken.back());
    EXPECT_EQ(taken.back()->size(), 65536u);
    EXPECT_TRUE(
        std::all_of(taken.back()->begin(), taken.back()->end(), [](char c) { return c == 0; }));

    // An idle buffer comes back as it was left; users read only what they wrote.
    CopyBufferBytes* const address = taken.front().get();
    // Filled while still owned: after the move below, taken.front() is null and must not be
    // dereferenced.
    std::memset(taken.front()->data(), 'x', kCopyBufferSize);
    putCopyBuffer(std::move(taken.front()));
    // The other 63 buffers are still held here, so the one just returned is what the pool has to
    // give; that makes the address check below meaningful.
    CopyBuffer again = getCopyBuffer();
    EXPECT_EQ(again.get(), address);
    EXPECT_TRUE(std::all_of(again->begin(), again->end(), [](char c) { return c == 'x'; }));
    putCopyBuffer(std::move(again));
    for (CopyBuffer& b : taken) putCopyBuffer(std::move(b));  // the moved-from one is ignored
}

TEST(CopyBufferTest, EachBufferHasOneUserAcrossThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> clashes{0};
    // Each thread fills its buffer with its own letter, a to h, and reads it back. A buffer handed
    // to two threads at once would show the other one's letter.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &clashes] {
            for (int i = 0; i < 500; ++i) {
                // Declared inside the loop so that each round takes a buffer and lets it go again,
                // 4,000 rounds over the eight threads.
                PooledCopyBuffer buffer;
                std::memset(buffer.data(), 'a' + t, 64);
                // Gives another thread the chance to write between the fill and the check.
                std::this_thread::yield();
                for (int k = 0; k < 64; ++k) {
                    if (buffer.data()[k] != 'a' + t) clashes.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(clashes.load(), 0);
}

TEST(ShaTest, FileDigestsAreLowerCaseHex) {
    test::TempDir tmp;
    struct Case {
        std::string content;
        const char* digest;
    };
    // 1,000,000 bytes are 15 buffers of 65,536 and a rest of 16,960.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // One million bytes: many copy buffers, the last one partly filled.
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // The same file is written again for each case, so a shorter content must fully replace
        // what was there.
        const std::string path = tmp.join("file.bin");
        test::writeFile(path, c.content);
        const auto digest = calculateSHA256(path);
        ASSERT_TRUE(digest) << digest.error().message;
        EXPECT_EQ(*digest, c.digest) << c.content.size();
    }
}

// Every length from 0 to 1,000 bytes (each end of a block, of the padding's two cases), fed in
// pieces of changing sizes, and 3 MiB in one call and in pieces that straddle blocks: the
// digests of all lengths are hashed into one, computed with Python's hashlib.
TEST(ShaTest, ProcessorInstructionsGiveTheStandardDigest) {
    if (!sha256InstructionsAvailable()) GTEST_SKIP() << "no SHA instructions on this processor";
    std::string data(3 << 20, '\0');
    // The factor 31 is odd, so the bytes run through all 256 values before repeating and
    // neighbouring 64-byte blocks differ; equal blocks would hide a block that was skipped or
    // hashed twice.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31 + 7) & 0xff);
    const auto hash = [&](size_t n, size_t pieceStep) {
        Sha256Instructions sha;
        sha256Begin(sha);
        size_t at = 0;
        // With a step of 61 the pieces are 1, 62, 123, 184, then 45. A piece can also come out as
        // 0, which makes an empty update; the next step moves on from it.
        for (size_t piece = 1; at < n; piece = (piece + pieceStep) % 200) {
            const size_t take = std::min(piece, n - at);
            sha256Update(sha, std::span<const char>(data.data() + at, take));
            at += take;
        }
        return sha256Finish(sha);
    };
    std::string all;
    for (size_t n = 0; n <= 1000; ++n) {
        // The step varies from 13 to 19 with the length, so lengths close to each other are cut in
        // different places.
        const auto digest = hash(n, n % 7 + 13);
        all.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    Sha256Instructions sha;
    sha256Begin(sha);
    sha256Update(sha, all);
    // The 1,001 digests make 32,032 bytes of input. A mismatch here says that some length is
    // wrong, but not which one.
    EXPECT_EQ(hexEncode(sha256Finish(sha)),
              "75f6f4ccb9c35ea63b599e5b15c8509817fbd81b782ce3560aab2a53397c35d9");

    const char* const large = "bfe74807c87a64433433238baa29cb800d0e4b5f3b8c96037ab15b620e9633c5";
    // The same object is used again after finishing, so sha256Begin has to reset all of its state.
    sha256Begin(sha);
    sha256Update(sha, data);
    EXPECT_EQ(hexEncode(sha256Finish(sha)), large);
    EXPECT_EQ(hexEncode(hash(data.size(), 61)), large);
}

TEST(ShaTest, MissingFileGivesTheOpenError) {
    test::TempDir tmp;
    const std::string path = tmp.join("missing.zip");
    const auto digest = calculateSHA256(path);
    ASSERT_FALSE(digest);
    EXPECT_TRUE(hasKind(digest.error(), ErrorKind::NotFound));
    // The message must name the path, since the caller has nothing else to show which file was
    // missing.
    EXPECT_NE(digest.error().message.find(path), std::string::npos) << digest.error().message;
}

TEST(ShaTest, Sha512InPiecesAndBase64) {
    Sha512 sha;
    // Two updates must give the digest of the joined text abc.
    sha.update(std::string_view("a"));
    sha.update(std::string_view("bc"));
    EXPECT_EQ(hexEncode(*sha.finish()),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");

    // The lengths 1 to 6 go through each padding case twice: one byte left over gives two equals
    // signs, two give one, and a full group of three gives none. The last row has bytes above
    // 0x7F, which a signed char would spoil.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe", "//4="},
    };
    for (const auto& [in, out] : vectors) {
        EXPECT_EQ(
            base64Encode(std::span(reinterpret_cast<const unsigned char*>(in.data()), in.size())),
            out);
    }
}

}  // namespace
}  // namespace kestrova
