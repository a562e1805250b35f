/*
 * Tests how installed product versions are found. GetLocation maps each Location value to a
 * folder. FileVersionFinder expands a leading location token and reads a version from a bundle on
 * disk. RegKeyVersionFinder splits a key into path and name but never finds anything here.
 * VersionFinderSet asks its finders in order. ScopedHome swaps HOME for each test so user-folder
 * results are predictable, and StubFinder gives fixed answers and counts its calls so the set's
 * order and stopping rule can be checked. Messages on the update_manager channel are captured and
 * compared exactly, so the logged text is checked along with the results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "BundleBuilder.h"
#include "FileVersionFinder.h"
#include "Location.h"
#include "LogCapture.h"
#include "RegKeyVersionFinder.h"
#include "TempDir.h"
#include "VersionFinderSet.h"

using namespace Kovalen::UpdateManager;
using Kovalen::Test::BundleBuilder;
using Kovalen::Test::LogCapture;

namespace
{
// Sets or clears HOME for the lifetime of the object.
class ScopedHome
{
public:
    explicit ScopedHome(const char* home)
    {
        // The old value is copied into a std::string so it outlives the setenv or unsetenv below.
        if (const char* old = std::getenv("HOME"))
            mOld = old;
        // A null home unsets the variable instead of setting it.
        if (home)
            ::setenv("HOME", home, 1);
        else
            ::unsetenv("HOME");
    }
    // Restores the state seen at construction: the old value, or no HOME at all if none was set
    // then.
    ~ScopedHome()
    {
        if (mOld)
            ::setenv("HOME", mOld->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // Copying is disabled so that only one object restores HOME for each change.
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    // Empty when HOME was unset at construction.
    std::optional<std::string> mOld;
};

// A finder with a fixed answer that counts how often it was asked.
class StubFinder : public VersionFinder
{
public:
    // calls is held by reference, so the counter lives in the test and must outlive the finder.
    StubFinder(bool result, bool exists, std::optional<std::string> version, int& calls)
        : mResult(result), mExists(exists), mVersion(std::move(version)), mCalls(calls)
    {
    }
    // Every call is counted and always writes exists, but writes version only when one was given,
    // so a nullopt leaves the caller's string as it was.
    bool Get(std::string& version, bool& exists) const override
    {
        ++mCalls;
        exists = mExists;
        if (mVersion)
            version = *mVersion;
        return mResult;
    }

private:
    bool mResult;
    bool mExists;
    std::optional<std::string> mVersion;
    int& mCalls;
};
} // namespace

// The expected table is indexed by the enum's integer value, so values 1 and 2 expect an empty
// folder. Each call starts from "x" to show the function overwrites the output. The neighbours
// just outside the range, 7 and -1, fail and leave the output untouched.
TEST(LocationTest, FoldersOfEveryLocation)
{
    ScopedHome home("/home/someone");
    const char* const expected[] = {
        "/Library/", "", "", "/home/someone/Desktop/", "/home/someone/Downloads/", "/home/someone/", "/"};
    for (int value = 0; value <= 6; ++value)
    {
        std::string folder = "x";
        EXPECT_TRUE(Kovalen::GetLocation(static_cast<Kovalen::Location>(value), folder));
        EXPECT_EQ(folder, expected[value]) << value;
    }
    std::string folder = "untouched";
    EXPECT_FALSE(Kovalen::GetLocation(static_cast<Kovalen::Location>(7), folder));
    EXPECT_FALSE(Kovalen::GetLocation(static_cast<Kovalen::Location>(-1), folder));
    EXPECT_EQ(folder, "untouched");
}

// With HOME unset, the user folder comes back as the literal tilde path rather than failing.
TEST(LocationTest, TildeStaysWithoutHome)
{
    ScopedHome home(nullptr);
    std::string folder;
    EXPECT_TRUE(Kovalen::GetLocation(Kovalen::UserFolder, folder));
    EXPECT_EQ(folder, "~/");
}

// Only a known lowercase token at the very start is expanded, and only once: "<user><data>x"
// expands the first token and keeps "<data>x" literal. A token elsewhere, after a space, in
// another case, unclosed, or unknown such as "<home>" passes through unchanged. The path stored by
// the constructor must match the static function in every case.
TEST(FileVersionFinderTest, ReplacesOnlyALeadingKnownToken)
{
    ScopedHome home("/Users/someone");
    struct Case
    {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"<user>Library/Bundles/Product.bundle", "/Users/someone/Library/Bundles/Product.bundle"},
        {"<data>Product/Product.bundle", "/Library/Product/Product.bundle"},
        {"<pf64>/Applications/Product.app", "/Applications/Product.app"},
        {"<pf86>/Applications/Product.app", "/Applications/Product.app"},
        {"<user>", "/Users/someone/"},
        {"<home>Product.app", "<home>Product.app"},
        {"/Applications/<user>Product.app", "/Applications/<user>Product.app"},
        {" <user>Product.app", " <user>Product.app"},
        {"<USER>Product.app", "<USER>Product.app"},
        {"<user Product.app", "<user Product.app"},
        {"<user><data>x", "/Users/someone/<data>x"},
        {"<", "<"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation(c.path), c.expected) << c.path;
        EXPECT_EQ(FileVersionFinder(c.path).GetPath(), c.expected) << c.path;
    }
}

// HOME points at the temporary directory, so "<user>Library/Good.bundle" resolves to the bundle
// built there.
TEST(FileVersionFinderTest, ExistsAndVersionOfRealBundles)
{
    Kovalen::Test::TempDir dir;
    ScopedHome home(dir.Path().c_str());
    BundleBuilder(dir / "Library" / "Good.bundle").Version("2.0.1").Write();
    BundleBuilder(dir / "Unreadable.app").Version("1.2.3.x").Write();
    BundleBuilder(dir / "NoVersion.app").NoVersion().Write();

    struct Case
    {
        std::string path;
        bool result;
        bool exists;
        std::string version;
    };
    // Only a fully readable version returns true. The bundle with "1.2.3.x" still counts as
    // existing and leaves "1.2.3" in the output. A bundle without a version, a missing path and an
    // empty path keep the caller's "unknown".
    const Case cases[] = {
        {"<user>Library/Good.bundle", true, true, "2.0.1"},
        {(dir / "Unreadable.app").string(), false, true, "1.2.3"},
        {(dir / "NoVersion.app").string(), false, true, "unknown"},
        {(dir / "Missing.app").string(), false, false, "unknown"},
        {"", false, false, "unknown"},
    };
    for (const Case& c : cases)
    {
        LogCapture capture({{"update_manager", ELogLevel::Debug}});
        std::string version = "unknown";
        // exists starts as the opposite of the expected value, so each case shows that the finder
        // writes it.
        bool exists = !c.exists;
        EXPECT_EQ(FileVersionFinder(c.path).Get(version, exists), c.result) << c.path;
        EXPECT_EQ(exists, c.exists) << c.path;
        EXPECT_EQ(version, c.version) << c.path;
        // One debug message is logged, and only on success; it names the expanded path, not the
        // token form.
        const std::vector<std::string> expected =
            c.result ? std::vector<std::string>{"FileVersion: Found version 2.0.1 for item " +
                                                (dir / "Library" / "Good.bundle").string()}
                     : std::vector<std::string>{};
        EXPECT_EQ(capture.Messages("update_manager"), expected) << c.path;
    }
}

// The key is split at its last separator, whether backslash or forward slash. With no separator
// the whole key is both path and name, and a trailing separator gives an empty name. Get fails
// every time, clears exists and leaves version alone.
TEST(RegKeyVersionFinderTest, SplitsTheKeyAndNeverFinds)
{
    struct Case
    {
        const wchar_t* key;
        const wchar_t* path;
        const wchar_t* name;
    };
    const Case cases[] = {
        {L"SOFTWARE\\Maker\\Product", L"SOFTWARE\\Maker", L"Product"},
        {L"SOFTWARE/Maker\\Product/Key", L"SOFTWARE/Maker\\Product", L"Key"},
        {L"Product", L"Product", L"Product"},
        {L"", L"", L""},
        {L"Trailing\\", L"Trailing", L""},
    };
    for (const Case& c : cases)
    {
        const RegKeyVersionFinder finder(c.key, L"Version", L"");
        EXPECT_EQ(finder.GetKeyPath(), c.path);
        EXPECT_EQ(finder.GetKeyName(), c.name);
        EXPECT_EQ(finder.GetValueName(), L"Version");
        std::string version = "kept";
        bool exists = true;
        EXPECT_FALSE(finder.Get(version, exists));
        EXPECT_FALSE(exists);
        EXPECT_EQ(version, "kept");
    }
}

// The set stops at the first finder that returns true, so later finders are never called, as the
// {1, 1, 0} counts show. exists ends true if any finder reported it: in the third case the second
// stub writes false, yet true is expected. Both the empty set and "nothing found" end with
// "unknown" instead of "garbage", so the set writes that value itself.
TEST(VersionFinderSetTest, AsksInOrderUntilOneReadsAVersion)
{
    struct Case
    {
        const char* name;
        // each finder: result, exists, version it writes (nullopt: leaves it)
        std::vector<std::tuple<bool, bool, std::optional<std::string>>> finders;
        bool result;
        bool exists;
        std::string version;
        std::vector<int> calls;
    };
    const Case cases[] = {
        {"empty set", {}, false, false, "unknown", {}},
        {"missing then found",
         {{false, false, std::nullopt}, {true, true, "2.0.1"}, {true, true, "9.9.9"}},
         true,
         true,
         "2.0.1",
         {1, 1, 0}},
        {"exists without version, later ones fail untouched",
         {{false, true, "1.2.3"}, {false, false, std::nullopt}},
         false,
         true,
         "1.2.3",
         {1, 1}},
        {"nothing found",
         {{false, false, std::nullopt}, {false, false, std::nullopt}},
         false,
         false,
         "unknown",
         {1, 1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<int> calls(c.finders.size(), 0);
        VersionFinderSet set;
        for (std::size_t index = 0; index < c.finders.size(); ++index)
        {
            const auto& [result, exists, version] = c.finders[index];
            set.Add(std::make_unique<StubFinder>(result, exists, version, calls[index]));
        }
        // A null finder is not kept, so Size counts only the stubs.
        set.Add(nullptr);
        EXPECT_EQ(set.Size(), c.finders.size());

        LogCapture capture({{"update_manager", ELogLevel::Debug}});
        std::string version = "garbage";
        bool exists = !c.exists;
        EXPECT_EQ(set.Get(version, exists), c.result);
        EXPECT_EQ(exists, c.exists);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(calls, c.calls);
        // The "Didn't find" message is logged exactly when no finder succeeds.
        const std::vector<std::string> expected =
            c.result ? std::vector<std::string>{}
                     : std::vector<std::string>{"VersionFinderSet: Didn't find any version number."};
        EXPECT_EQ(capture.Messages("update_manager"), expected);
    }
}

// A missing file and a registry finder that never finds come before a binary-format bundle,
// showing that earlier failures do not block a later success.
TEST(VersionFinderSetTest, MissingFirstBundleAndReadableSecond)
{
    Kovalen::Test::TempDir dir;
    BundleBuilder(dir / "Second.app").Version("2.0.1").WithFormat(BundleBuilder::Format::Binary).Write();
    VersionFinderSet set;
    set.Add(std::make_unique<FileVersionFinder>((dir / "First.app").string()));
    set.Add(std::make_unique<RegKeyVersionFinder>(L"SOFTWARE\\Maker", L"Version", L""));
    set.Add(std::make_unique<FileVersionFinder>((dir / "Second.app").string()));
    std::string version;
    bool exists = false;
    EXPECT_TRUE(set.Get(version, exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(version, "2.0.1");
}
