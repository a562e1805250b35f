/*
 * Tests that GrowingFileDigest, built on a path, MD5-hashes a file that is appended to while
 * Advance reports each new length. Finish must return the hex digest of exactly the bytes named,
 * or an empty string when the file is missing, shorter or longer than claimed, or replaced. Md5
 * gives the expected value and Bytes makes reproducible content.
 */
#include "GrowingFileDigest.h"

#include <gtest/gtest.h>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <boost/filesystem/operations.hpp>

#include <fstream>

#include "TempDir.h"

using namespace Kovalen::UpdateManager;
using Kovalen::Test::TempDir;
using Kovalen::Test::WriteFile;

namespace
{

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string Bytes(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    // Each byte follows from seed and index alone, so equal arguments always give equal content,
    // and different seeds give different files of the same size.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 31 + i / 977);
    return bytes;
}

} // namespace

TEST(GrowingFileDigestTest, DigestsExistingAndAppendedBytes)
{
    TempDir dir;
    const std::string prefix = Bytes(300000, 1);
    WriteFile(dir / "file", prefix);
    GrowingFileDigest digest(dir / "file");
    std::ofstream out((dir / "file").string(), std::ios::binary | std::ios::app);
    std::string all = prefix;
    for (int i = 0; i < 50; ++i)
    {
        const std::string chunk = Bytes(8192 + i, static_cast<char>(i));
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // Flushing before Advance puts the bytes in the file before the digest is told the new
        // length.
        out.flush();
        all += chunk;
        digest.Advance(static_cast<std::int64_t>(all.size()));
    }
    out.close();
    // The total is 300000 + 50 * 8192 + (0 + 1 + ... + 49) = 710825 bytes.
    EXPECT_EQ(digest.Finish(static_cast<std::int64_t>(all.size())), Md5(all));
}

TEST(GrowingFileDigestTest, RefusesWhenFileCannotBeVouchedFor)
{
    TempDir dir;
    const std::string bytes = Bytes(100000, 7);
    // Missing file.
    {
        GrowingFileDigest digest(dir / "missing");
        EXPECT_EQ(digest.Finish(0), "");
    }
    // More bytes claimed than the file holds.
    {
        WriteFile(dir / "file", bytes);
        GrowingFileDigest digest(dir / "file");
        EXPECT_EQ(digest.Finish(200000), "");
    }
    // The file grew beyond what was digested.
    {
        WriteFile(dir / "file", bytes);
        GrowingFileDigest digest(dir / "file");
        // The temporary stream appends four bytes and closes at the end of the statement, before
        // Finish runs.
        std::ofstream((dir / "file").string(), std::ios::binary | std::ios::app) << "more";
        EXPECT_EQ(digest.Finish(100000), "");
    }
    // The path now names another file with the same size.
    {
        WriteFile(dir / "file", bytes);
        GrowingFileDigest digest(dir / "file");
        WriteFile(dir / "other", Bytes(100000, 9));
        // The replacement has the same size but other content, so Finish has to notice more than
        // the length to refuse.
        boost::filesystem::rename(dir / "other", dir / "file");
        EXPECT_EQ(digest.Finish(100000), "");
    }
    // Shrinking.
    {
        WriteFile(dir / "file", bytes);
        GrowingFileDigest digest(dir / "file");
        digest.Advance(10);
        // The file still holds 100000 bytes, more than the 10 reported, so Finish refuses.
        EXPECT_EQ(digest.Finish(10), "");
    }
    // Abandoned without Finish: the destructor ends the thread.
    {
        WriteFile(dir / "file", bytes);
        GrowingFileDigest digest(dir / "file");
    }
}
