/*
 * Checks how an Installer record derives its status and resume position from the installed and
 * latest versions, the downloaded file and its ".confirm" file. ConfirmDownload writes the confirm
 * file as a JSON object with a size and a checksum. ComputeStatus, also run by the five-argument
 * constructor, counts the download complete only when the stored size equals the file's current
 * size. When the confirm file does not match, it is removed and the download resumes from the
 * file's length. Filesystem errors during the check are logged under "update_manager" rather than
 * thrown.
 */
#include "Installer.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "LogCapture.h"
#include "TempDir.h"

namespace fs = boost::filesystem;
using namespace Kovalen::UpdateManager;
using Kovalen::Test::LogCapture;
using Kovalen::Test::ReadFile;
using Kovalen::Test::TempDir;
using Kovalen::Test::WriteFile;

namespace
{

class InstallerStatusTest : public ::testing::Test
{
protected:
    fs::path File() const { return mDir / "Product.dmg"; }
    // The confirm file is always the download's full path with ".confirm" appended.
    fs::path Confirm() const { return File().string() + ".confirm"; }

    TempDir mDir;
};

} // namespace

TEST_F(InstallerStatusTest, DefaultAndStoredValues)
{
    // A default record has no file, position 0, status Error and progress -1.
    const Installer empty;
    EXPECT_EQ(empty.GetDownloadURL(), "");
    EXPECT_EQ(empty.GetFile(), fs::path());
    EXPECT_EQ(empty.GetStartingPosition(), 0);
    EXPECT_EQ(empty.GetStatus(), UpdateStatus::Error);
    EXPECT_EQ(empty.GetProgress(), -1.0);
    EXPECT_EQ(std::string(Installer::kConfirmExtension), ".confirm");

    WriteFile(File(), std::string(1000, 'x'));
    // With versions 1.0 and 1.1, a 1000-byte file and no confirm file, the download counts as
    // paused and resumes at byte 1000.
    Installer job("http://host/Product.dmg", File(), UpdateStatus::Unknown, "1.0", "1.1");
    EXPECT_EQ(job.GetDownloadURL(), "http://host/Product.dmg");
    EXPECT_EQ(job.GetConfirmFile(), File().string() + ".confirm");
    EXPECT_EQ(job.GetStatus(), UpdateStatus::DownloadPaused);
    EXPECT_EQ(job.GetStartingPosition(), 1000);

    // A copy is a separate record with the same values.
    Installer copy = job;
    EXPECT_EQ(copy.GetStatus(), UpdateStatus::DownloadPaused);
    EXPECT_EQ(copy.GetStartingPosition(), 1000);
    copy.SetStatus(UpdateStatus::Error);
    EXPECT_EQ(job.GetStatus(), UpdateStatus::DownloadPaused);

    // Replacing URL and file keeps status and position.
    job.SetURLAndFile("http://host/Other.dmg", mDir / "Other.dmg");
    EXPECT_EQ(job.GetFile(), mDir / "Other.dmg");
    EXPECT_EQ(job.GetStatus(), UpdateStatus::DownloadPaused);
    EXPECT_EQ(job.GetStartingPosition(), 1000);

    // Without versions the status is unknown, except while a download runs.
    EXPECT_EQ(Installer("u", File(), UpdateStatus::UpdateNeeded).GetStatus(), UpdateStatus::Unknown);
    EXPECT_EQ(Installer("u", File(), UpdateStatus::DownloadInProgress).GetStatus(),
              UpdateStatus::DownloadInProgress);
}

TEST_F(InstallerStatusTest, StatusFollowsVersionsAndFiles)
{
    struct Case
    {
        const char* name;
        std::string installed;
        std::string latest;
        UpdateStatus before;
        int fileSize;               // -1: no installer file
        const char* confirmContent; // nullptr: no confirm file
        UpdateStatus expected;
        // Expected resume offset; it is the file size only when the download counts as paused.
        std::int64_t position;
        // Checked only in cases that write a confirm file.
        bool confirmKept;
    };
    // Equal versions, or an installed version newer than the latest, give UpToDate. An empty or
    // non-numeric latest gives Unknown. "not_installed" with nothing on disk gives UpdateNeeded.
    const Case cases[] = {
        {"same version", "1.2.0", "1.2.0", UpdateStatus::Unknown, 1000, "{\"size\": \"1000\"}",
         UpdateStatus::UpToDate, 0, true},
        {"newer installed", "2.0", "1.9.9", UpdateStatus::Unknown, -1, nullptr, UpdateStatus::UpToDate, 0,
         false},
        {"no latest", "1.0", "", UpdateStatus::Unknown, 1000, nullptr, UpdateStatus::Unknown, 0, false},
        {"unconvertible latest", "1.0", "latest", UpdateStatus::Unknown, 1000, nullptr, UpdateStatus::Unknown,
         0, false},
        {"not installed, nothing on disk", "not_installed", "1.2", UpdateStatus::Error, -1, nullptr,
         UpdateStatus::UpdateNeeded, 0, false},
        {"partial download", "1.0", "1.2", UpdateStatus::Unknown, 1000, nullptr, UpdateStatus::DownloadPaused,
         1000, false},
        {"confirmed", "1.0", "1.2", UpdateStatus::Unknown, 1000, "{\"size\": \"1000\", \"checksum\": \"x\"}",
         UpdateStatus::InstallerAvailable, 0, true},
        {"confirmed as number with spaces", "1.0", "1.2", UpdateStatus::Unknown, 1000,
         "{\"size\": \" 1000 \"}", UpdateStatus::InstallerAvailable, 0, true},
        {"confirmed as JSON number", "1.0", "1.2", UpdateStatus::Unknown, 1000, "{\"size\": 1000}",
         UpdateStatus::InstallerAvailable, 0, true},
        {"size differs", "1.0", "1.2", UpdateStatus::Unknown, 1000, "{\"size\": \"999\"}",
         UpdateStatus::DownloadPaused, 1000, false},
        {"not JSON", "1.0", "1.2", UpdateStatus::Unknown, 1000, "size=1000", UpdateStatus::DownloadPaused,
         1000, false},
        {"size not decimal", "1.0", "1.2", UpdateStatus::Unknown, 1000, "{\"size\": \"1000x\"}",
         UpdateStatus::DownloadPaused, 1000, false},
        {"size is an object", "1.0", "1.2", UpdateStatus::Unknown, 1000, "{\"size\": {\"a\": 1}}",
         UpdateStatus::DownloadPaused, 1000, false},
        {"size missing", "1.0", "1.2", UpdateStatus::Unknown, 1000, "{\"checksum\": \"1000\"}",
         UpdateStatus::DownloadPaused, 1000, false},
        {"empty file confirmed as empty", "1.0", "1.2", UpdateStatus::Unknown, 0, "{\"size\": \"0\"}",
         UpdateStatus::DownloadPaused, 0, false},
        {"download running", "1.0", "1.2", UpdateStatus::DownloadInProgress, 1000, nullptr,
         UpdateStatus::DownloadInProgress, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both files are removed first so that each case sees only the files it creates.
        fs::remove(File());
        fs::remove(Confirm());
        if (c.fileSize >= 0)
            WriteFile(File(), std::string(static_cast<std::size_t>(c.fileSize), 'x'));
        if (c.confirmContent != nullptr)
            WriteFile(Confirm(), c.confirmContent);

        Installer job("u", File(), c.before);
        job.ComputeStatus(c.installed, c.latest);
        EXPECT_EQ(job.GetStatus(), c.expected);
        EXPECT_EQ(job.GetStartingPosition(), c.position);
        if (c.confirmContent != nullptr)
        {
            EXPECT_EQ(fs::exists(Confirm()), c.confirmKept);
        }
    }
}

TEST_F(InstallerStatusTest, StoredSizeKeepsItsFullWidth)
{
    // A sparse file just over 4 GiB: a size cut to 32 bits would read as 1000.
    const std::uintmax_t size = (std::uintmax_t{1} << 32) + 1000;
    WriteFile(File(), "");
    fs::resize_file(File(), size);
    Installer job("u", File(), UpdateStatus::InstallerAvailable);
    job.ConfirmDownload("abc");
    // The full size is stored as a decimal string.
    EXPECT_NE(ReadFile(Confirm()).find("\"size\": \"4294968296\""), std::string::npos);
    job.ComputeStatus("1.0", "1.1");
    EXPECT_EQ(job.GetStatus(), UpdateStatus::InstallerAvailable);

    // A stored 1000 no longer matches, so the status falls back to paused, and the resume position
    // keeps all 64 bits.
    WriteFile(Confirm(), "{\"size\": \"1000\"}");
    job.ComputeStatus("1.0", "1.1");
    EXPECT_EQ(job.GetStatus(), UpdateStatus::DownloadPaused);
    EXPECT_EQ(job.GetStartingPosition(), static_cast<std::int64_t>(size));
}

TEST_F(InstallerStatusTest, UnreadableConfirmFileIsLoggedAndRemoved)
{
    WriteFile(File(), std::string(10, 'x'));
    // The constructor's own check reads this file. It must log exactly one error, delete the file
    // and resume at 10.
    WriteFile(Confirm(), "{ not json");
    LogCapture capture({{"update_manager", ELogLevel::Debug}});
    Installer job("u", File(), UpdateStatus::Unknown, "1.0", "1.1");
    const std::vector<std::string> messages = capture.Messages("update_manager");
    EXPECT_EQ(job.GetStatus(), UpdateStatus::DownloadPaused);
    EXPECT_EQ(job.GetStartingPosition(), 10);
    EXPECT_FALSE(fs::exists(Confirm()));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Error reading confirm file " + Confirm().string() + "(", 0), 0u)
        << messages[0];
}

TEST_F(InstallerStatusTest, ConfirmFileLayout)
{
    WriteFile(File(), "hello");
    Installer job("u", File(), UpdateStatus::InstallerAvailable);

    // With an empty checksum argument the job writes a checksum of its own. The layout is indented
    // by four spaces, and size and checksum are both strings.
    job.ConfirmDownload("");
    EXPECT_EQ(ReadFile(Confirm()), "{\n"
                                   "    \"size\": \"5\",\n"
                                   "    \"checksum\": \"5d41402abc4b2a76b9719d911017c592\"\n"
                                   "}\n");

    // A given checksum is stored as it is, with its quotes escaped for JSON.
    job.ConfirmDownload("given \"sum\"");
    EXPECT_EQ(ReadFile(Confirm()), "{\n"
                                   "    \"size\": \"5\",\n"
                                   "    \"checksum\": \"given \\\"sum\\\"\"\n"
                                   "}\n");

    // The file just written makes the download count as complete.
    job.ComputeStatus("1.0", "1.1");
    EXPECT_EQ(job.GetStatus(), UpdateStatus::InstallerAvailable);
}

TEST_F(InstallerStatusTest, ConfirmFileThatCannotBeWrittenReachesTheCaller)
{
    Installer job("u", mDir / "missing" / "Product.dmg", UpdateStatus::InstallerAvailable);
    // The missing parent folder makes the write fail, and the parser's error reaches the caller
    // uncaught.
    EXPECT_THROW(job.ConfirmDownload("abc"), boost::property_tree::json_parser_error);
}

TEST_F(InstallerStatusTest, FilesystemErrorsOfTheCheckAreLoggedAndDecideNothing)
{
    // A path through a symbolic link that points at itself cannot be looked at (ELOOP).
    fs::create_symlink(mDir / "loop", mDir / "loop");
    {
        LogCapture capture({{"update_manager", ELogLevel::Debug}});
        // The check fails on the looping path. It logs one message wrapped in "Failed to check
        // file existence. (" and ")", and the status is UpdateNeeded at position 0.
        Installer job("u", mDir / "loop" / "Product.dmg", UpdateStatus::Unknown, "1.0", "1.1");
        const std::vector<std::string> messages = capture.Messages("update_manager");
        EXPECT_EQ(job.GetStatus(), UpdateStatus::UpdateNeeded);
        EXPECT_EQ(job.GetStartingPosition(), 0);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind("Failed to check file existence. (", 0), 0u) << messages[0];
        EXPECT_EQ(messages[0].back(), ')');
    }

    // A confirm "file" that is a folder with content can be neither read nor removed.
    WriteFile(File(), std::string(10, 'x'));
    // A folder with content cannot be read as JSON or removed. Both failures are logged, the
    // folder stays, and the status still follows the 10-byte file.
    fs::create_directory(Confirm());
    WriteFile(Confirm() / "inside", "kept");
    LogCapture capture({{"update_manager", ELogLevel::Debug}});
    Installer job("u", File(), UpdateStatus::Unknown, "1.0", "1.1");
    const std::vector<std::string> messages = capture.Messages("update_manager");
    EXPECT_EQ(job.GetStatus(), UpdateStatus::DownloadPaused);
    EXPECT_EQ(job.GetStartingPosition(), 10);
    EXPECT_TRUE(fs::exists(Confirm() / "inside"));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("Error reading confirm file " + Confirm().string() + "(", 0), 0u)
        << messages[0];
    EXPECT_EQ(messages[1].rfind("Failed to remove " + Confirm().string() + "(", 0), 0u) << messages[1];
}
