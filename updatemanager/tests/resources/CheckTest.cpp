/*
 * Checks the file measurements in Check: ComputeChecksum must give the lowercase hex MD5 of a
 * file's bytes, and ComputeSize must give its length. Poco's MD5Engine serves as an independent
 * reference for generated data. Cases cover the standard digest vectors, sizes around the engine's
 * 8192-byte read buffer, missing, directory, symlinked, unreadable and empty-path inputs, and many
 * threads hashing at once. A missing input gives size 0 and an empty checksum, while an input that
 * exists but yields no bytes gives the digest of empty input, so callers can tell the two apart.
 */
#include "Check.h"

#include <gtest/gtest.h>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

using namespace Kovalen::UpdateManager;
using Kovalen::Test::TempDir;
using Kovalen::Test::WriteFile;

namespace
{

// Bytes that differ from one position to the next, so a skipped or repeated chunk changes the digest.
std::string PatternBytes(std::size_t size)
{
    // Each byte is the low 8 bits of a 32-bit state stirred by three shift-and-xor steps; the
    // fixed seed makes the data identical on every run, so a failing size can be reproduced.
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (char& byte : bytes)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}

// Poco's own MD5, independent of the engine under test.
std::string ReferenceMd5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    // update takes an unsigned length, so this reference suits inputs that fit it; the largest
    // here is about 1 MB.
    engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace

TEST(CheckTest, ChecksumMatchesRfc1321Vectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", "d47674ac2c7e54972b55dccb0338e717"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The empty vector also shows that a file of zero bytes, unlike a missing one, yields a digest
    // rather than an empty string.
    TempDir dir;
    for (const auto& [input, digest] : vectors)
    {
        WriteFile(dir / "file", input);
        EXPECT_EQ(Check::ComputeChecksum(dir / "file"), digest) << "input: " << input;
        EXPECT_EQ(Check::ComputeSize(dir / "file"), static_cast<std::int64_t>(input.size()));
    }
}

TEST(CheckTest, DigestsEveryByteAroundBufferBoundaries)
{
    static_assert(Check::kMD5BufferSize == 8192);
    // Sizes sit one below, at and one above one, two and three buffer lengths, so a short last
    // read, an exact fill and a following empty read are each met; 1000003 = 122 × 8192 + 579
    // spans many buffers and ends mid-buffer.
    const std::size_t sizes[] = {1, 8191, 8192, 8193, 2 * 8192, 3 * 8192 - 1, 3 * 8192 + 1, 1000003};
    TempDir dir;
    for (std::size_t size : sizes)
    {
        const std::string bytes = PatternBytes(size);
        WriteFile(dir / "file", bytes);
        const std::string checksum = Check::ComputeChecksum(dir / "file");
        EXPECT_EQ(checksum, ReferenceMd5(bytes)) << "size " << size;
        // Besides matching the reference, the checksum must contain only lowercase hex digits, so
        // callers can compare it as a plain string.
        EXPECT_EQ(checksum.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(Check::ComputeSize(dir / "file"), static_cast<std::int64_t>(size));
    }
}

TEST(CheckTest, NothingToMeasureGivesZeroOrEmpty)
{
    TempDir dir;
    // Missing file: no size, no checksum.
    EXPECT_EQ(Check::ComputeSize(dir / "missing"), 0);
    EXPECT_EQ(Check::ComputeChecksum(dir / "missing"), "");
    // A directory has no size; reading it delivers nothing, so its checksum is that of empty input.
    boost::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(Check::ComputeSize(dir / "folder"), 0);
    EXPECT_EQ(Check::ComputeChecksum(dir / "folder"), "d47674ac2c7e54972b55dccb0338e717");
    // Symbolic links are followed; a dangling one counts as missing.
    WriteFile(dir / "target", "abc");
    boost::filesystem::create_symlink(dir / "target", dir / "link");
    boost::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(Check::ComputeSize(dir / "link"), 3);
    EXPECT_EQ(Check::ComputeChecksum(dir / "link"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Check::ComputeSize(dir / "dangling"), 0);
    EXPECT_EQ(Check::ComputeChecksum(dir / "dangling"), "");
    // An empty path.
    EXPECT_EQ(Check::ComputeSize({}), 0);
    EXPECT_EQ(Check::ComputeChecksum({}), "");
}

TEST(CheckTest, UnreadableFileGivesChecksumOfEmptyInput)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files regardless of their mode";
    TempDir dir;
    WriteFile(dir / "secret", "abc");
    ::chmod((dir / "secret").c_str(), 0);
    // The size still comes through because reading metadata needs no read permission; only the
    // content read fails, and that failure yields the empty-input digest rather than an empty
    // string.
    EXPECT_EQ(Check::ComputeSize(dir / "secret"), 3);
    EXPECT_EQ(Check::ComputeChecksum(dir / "secret"), "d47674ac2c7e54972b55dccb0338e717");
}

TEST(CheckTest, ChecksumsOnManyThreadsAtOnce)
{
    // Each digest sets the crypto library up and lets go of it; threads that do so at once must
    // not tear down what another is using.
    TempDir dir;
    const std::string bytes = PatternBytes(20000);
    WriteFile(dir / "file", bytes);
    const std::string expected = ReferenceMd5(bytes);
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::string& result : results)
    {
        threads.emplace_back(
            [&dir, &result, &expected]
            {
                // A thread stops at its first mismatch and records it; an empty mismatch is stored
                // as "(empty)" so it cannot be confused with the empty string that means all of
                // its up to 50 runs matched.
                for (int i = 0; i < 50 && result.empty(); ++i)
                {
                    const std::string checksum = Check::ComputeChecksum(dir / "file");
                    if (checksum != expected)
                        result = checksum.empty() ? "(empty)" : checksum;
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Each slot is written only by its own thread and read only after every join, so no lock
    // guards results.
    for (const std::string& result : results)
        EXPECT_EQ(result, "");
}
