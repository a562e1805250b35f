/*
 * End-to-end tests that run the built release tool as a child process on a small product and
 * inspect everything it publishes. The JSON document is read with the update manager's own
 * parsers. The squashfs image is unpacked or mounted, the package inside it is read with
 * libarchive, and its signature is checked with minisign. The zchunk form is checked with libzck.
 * ReleaseToolTest gives each test fresh product files in its own TempDir and shares one key pair
 * across the suite. Some tests serve the output folder over HTTP and drive an UpdateManager, and,
 * when run as root, a helper too, through download and install.
 */
#include <gtest/gtest.h>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <boost/filesystem/operations.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <thread>

extern "C"
{
#include <zck.h>
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, and Clang through __has_feature.
// Either one turns on the leak-check suppression used by ChunkedFile.
#define RELEASE_TESTS_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELEASE_TESTS_WITH_ASAN 1
#endif
#endif
#ifdef RELEASE_TESTS_WITH_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include "Check.h"
#include "ChildProcess.h"
#include "HelperProcess.h"
#include "HelperTestServer.h"
#include "HttpTestServer.h"
#include "InstallSandbox.h"
#include "JsonReader.h"
#include "Privileges.h"
#include "ProductDescriptionFactory.h"
#include "ProductResources.h"
#include "ScopedEnvironmentVariable.h"
#include "SquashFsImage.h"
#include "TempDir.h"
#include "UpdateManager.h"

// Passed to posix_spawn, so the spawned tool gets this process's environment.
extern char** environ;

namespace fs = boost::filesystem;
using Kovalen::Test::ReadFile;
using Kovalen::Test::TempDir;
using Kovalen::Test::WriteFile;
using Kovalen::UpdateManager::ChildProcess;

namespace
{

// The tool under test; its path comes from the build as a macro.
constexpr const char* kTool = UPDATER_RELEASE_PATH;
constexpr const char* kMinisign = "/usr/bin/minisign";
constexpr const char* kUnsquashfs = "/usr/bin/unsquashfs";
// Every release made here installs to this folder. Package entry names and the installed copy are
// checked against it.
constexpr const char* kInstallTo = "opt/Kovalen/DemoProduct";

struct ToolRun
{
    // -1 stands for a child that did not exit normally, for example one ended by a signal (see
    // RunTool).
    int status = -1; // exit code, or -1
    std::string out;
    std::string err;

    // Splits err at each newline, and a trailing newline adds no empty line. "a\n" gives ["a"],
    // "a\nb" gives ["a","b"], and empty err gives no lines, which the one-line checks rely on.
    std::vector<std::string> ErrLines() const
    {
        std::vector<std::string> lines;
        std::string::size_type start = 0;
        while (start < err.size())
        {
            const std::string::size_type end = err.find('\n', start);
            lines.push_back(err.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end == std::string::npos ? err.size() : end + 1;
        }
        return lines;
    }
};

// Standard input comes from input, and both output streams go to files in a temporary folder. They
// are read back before the folder goes out of scope.
ToolRun RunTool(const std::vector<std::string>& arguments, const std::string& input = "/dev/null")
{
    TempDir streamsDir;
    ChildProcess::Streams streams;
    streams.input = input;
    streams.output = (streamsDir / "out").string();
    streams.error = (streamsDir / "err").string();
    std::vector<std::string> command{kTool};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const int status = ChildProcess::RunAndWait(command, streams);
    ToolRun run;
    // Reads the status in wait format. A low byte of zero means a normal exit, with the code in
    // the next byte, so 256 gives exit code 1. A signal sets low bits and gives -1.
    run.status = (status & 0xff) == 0 ? status >> 8 : -1;
    run.out = ReadFile(streamsDir / "out");
    run.err = ReadFile(streamsDir / "err");
    return run;
}

// Returns RunAndWait's status unchanged. Callers compare it with 0, which holds only for a normal
// exit with code 0.
int RunQuietly(const std::vector<std::string>& arguments, const std::string& input = "/dev/null")
{
    ChildProcess::Streams streams;
    streams.input = input;
    streams.output = "/dev/null";
    streams.error = "/dev/null";
    return ChildProcess::RunAndWait(arguments, streams);
}

// Hex MD5 of the bytes, compared as text with the document's checksum and with
// Check::ComputeChecksum.
std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

/** Every file below folder with its content ("name/" for a folder, "name -> target" for a link). */
std::map<std::string, std::string> Snapshot(const fs::path& folder)
{
    // A folder that does not exist gives an empty map. Tests use that both for "nothing was
    // written" and for "the folder is gone".
    std::map<std::string, std::string> result;
    if (!fs::exists(folder))
        return result;
    // Links are tested through symlink_status first, so they record their target and are never
    // read through. Folders get a trailing "/" and an empty value, so empty folders still appear.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
    {
        const std::string name = fs::relative(it->path(), folder).string();
        if (fs::is_symlink(it->symlink_status()))
            result[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(it->status()))
            result[name + "/"] = "";
        else
            result[name] = ReadFile(it->path());
    }
    return result;
}

// One archive entry as libarchive reports it. uid and gid start at -1, so an entry never filled in
// cannot pass as root's 0.
struct PackageEntry
{
    std::string name;
    mode_t type = 0;
    mode_t permissions = 0;
    la_int64_t uid = -1;
    la_int64_t gid = -1;
    std::string owner;
    time_t modified = 0;
    std::string link;
    std::string content;
};

// Reads every entry in archive order, in any format and filter libarchive knows, with its full
// content. Order matters, since the first entry must be +INSTALL.
std::vector<PackageEntry> ReadPackage(const fs::path& package)
{
    std::vector<PackageEntry> entries;
    archive* reader = archive_read_new();
    archive_read_support_format_all(reader);
    archive_read_support_filter_all(reader);
    // A function that returns a value cannot use ASSERT, so a failed open is only recorded as a
    // failure.
    EXPECT_EQ(archive_read_open_filename(reader, package.c_str(), 65536), ARCHIVE_OK);
    archive_entry* header = nullptr;
    while (archive_read_next_header(reader, &header) == ARCHIVE_OK)
    {
        PackageEntry entry;
        entry.name = archive_entry_pathname(header);
        entry.type = archive_entry_filetype(header);
        entry.permissions = archive_entry_perm(header);
        entry.uid = archive_entry_uid(header);
        entry.gid = archive_entry_gid(header);
        entry.owner = archive_entry_uname(header) != nullptr ? archive_entry_uname(header) : "";
        entry.modified = archive_entry_mtime(header);
        // archive_entry_symlink gives null for anything but a link, and a std::string must not be
        // built from null.
        if (archive_entry_symlink(header) != nullptr)
            entry.link = archive_entry_symlink(header);
        char buffer[4096];
        la_ssize_t got = 0;
        // Reading data of a folder or link yields no bytes, so their content stays empty.
        while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0)
            entry.content.append(buffer, static_cast<std::size_t>(got));
        entries.push_back(entry);
    }
    archive_read_free(reader);
    return entries;
}

/** A zchunk file opened for reading the way a client does, optionally told the header length and
    digest it must have; Valid() is whether libzck accepted the header.
*/
class ChunkedFile
{
public:
    // headerSize -1 and an empty digest mean "no expectation". When given, they are set before
    // zck_init_read, which then refuses a header that does not match them.
    explicit ChunkedFile(const fs::path& path, std::int64_t headerSize = -1,
                         const std::string& headerSha256 = "")
        : mFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), mContext(zck_create())
    {
        zck_set_log_level(ZCK_LOG_NONE);
        // Each later step runs only if every earlier one succeeded. A failed open, a failed create
        // or a refused option leaves mValid false without reading anything.
        bool ready = mFd >= 0 && mContext != nullptr;
        if (ready && headerSize >= 0)
            ready = zck_set_ioption(mContext, ZCK_VAL_HEADER_LENGTH, headerSize);
        if (ready && !headerSha256.empty())
        {
            // The digest is hex SHA-256 text, so the header hash type is set before the digest.
            ready =
                zck_set_ioption(mContext, ZCK_VAL_HEADER_HASH_TYPE, ZCK_HASH_SHA256) &&
                zck_set_soption(mContext, ZCK_VAL_HEADER_DIGEST, headerSha256.data(), headerSha256.size());
        }
        {
#ifdef RELEASE_TESTS_WITH_ASAN
            // libzck 1.2.3 loses the two hex texts of its error message when a header digest does not
            // match the one asked for: its leak, not ours, and only on that refusal.
            const __lsan::ScopedDisabler libzckRefusalLeak;
#endif
            // The header is read once, here, and Valid() only reports this result. Expand and
            // Chunks rely on it having succeeded.
            mValid = ready && zck_init_read(mContext, mFd);
        }
    }
    // The descriptor is closed only if the open succeeded; -1 is never closed.
    ~ChunkedFile()
    {
        zck_free(&mContext);
        if (mFd >= 0)
            ::close(mFd);
    }
    // A copy would free the same context and close the same descriptor a second time.
    ChunkedFile(const ChunkedFile&) = delete;
    ChunkedFile& operator=(const ChunkedFile&) = delete;

    bool Valid() const
    {
        return mValid;
    }
    zckCtx* Context() const
    {
        return mContext;
    }

    /** Everything the file expands to; empty when a chunk fails. */
    std::string Expand()
    {
        // Reads until zck_read returns 0 at the end, or a negative value on failure. On failure
        // everything read is thrown away, so a damaged chunk never yields a partial image that
        // might still compare equal.
        std::string bytes;
        char buffer[65536];
        ssize_t got = 0;
        while ((got = zck_read(mContext, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(got));
        return got < 0 ? std::string() : bytes;
    }

    /** The digest and uncompressed size of every data chunk. */
    std::vector<std::pair<std::string, std::int64_t>> Chunks() const
    {
        // Walks the chunks in file order. The digest text is allocated for each chunk and freed on
        // every pass, the skipped chunk's included.
        std::vector<std::pair<std::string, std::int64_t>> chunks;
        for (zckChunk* chunk = zck_get_first_chunk(mContext); chunk != nullptr;
             chunk = zck_get_next_chunk(chunk))
        {
            char* digest = zck_get_chunk_digest(chunk);
            const std::int64_t size = zck_get_chunk_size(chunk);
            if (size > 0) // chunk 0 is the empty dictionary
                chunks.emplace_back(digest != nullptr ? digest : "", size);
            std::free(digest);
        }
        return chunks;
    }

private:
    // -1 when the open failed.
    int mFd;
    zckCtx* mContext;
    bool mValid = false;
};

/** A pair of minisign keys made for the tests, without a password unless one is given. */
struct KeyPair
{
    // Runs minisign -G into folder. Without a password, -W makes a key without one. Otherwise the
    // password is written twice to a file used as standard input, for the prompt and its
    // confirmation. A nonzero status throws, so the suite cannot start without a working minisign.
    KeyPair(const fs::path& folder, const std::string& password = "")
        : publicKey(folder / "test.pub"), secretKey(folder / "test.sec")
    {
        std::vector<std::string> command{kMinisign, "-G", "-p", publicKey.string(), "-s", secretKey.string()};
        std::string input = "/dev/null";
        if (password.empty())
        {
            command.push_back("-W");
        }
        else
        {
            input = (folder / "password").string();
            WriteFile(input, password + "\n" + password + "\n");
        }
        if (RunQuietly(command, input) != 0)
            throw std::runtime_error("minisign -G failed");
    }
    fs::path publicKey;
    fs::path secretKey;
};

/** Small product files: a program, a library with a link to it, an empty folder, a setgid
    folder, a name that is not ASCII, and a link that climbs back to a sibling folder.
*/
void MakeProductFiles(const fs::path& files)
{
    // Returns nothing and checks nothing; the tests compare the package, the image and the
    // installed copy against exactly these names, modes and contents.
    fs::create_directories(files / "bin");
    fs::create_directories(files / "lib");
    fs::create_directories(files / "share" / "empty");
    // The program gets 0755 and the library 0640. Both modes must reach the package and the
    // installed copy as they are.
    WriteFile(files / "bin" / "demo", "#!/bin/sh\necho demo\n");
    ::chmod((files / "bin" / "demo").c_str(), 0755);
    WriteFile(files / "lib" / "libdemo.so.1", std::string(100000, 'L'));
    ::chmod((files / "lib" / "libdemo.so.1").c_str(), 0640);
    // A link inside lib, and one that leaves bin only to enter lib. Both end inside the product,
    // so the tool must accept them.
    fs::create_symlink("libdemo.so.1", files / "lib" / "libdemo.so");
    fs::create_symlink("../lib/libdemo.so.1", files / "bin" / "libdemo");
    WriteFile(files / "Caf\xc3\xa9 notes.txt", "notes\n");
    ::chmod((files / "share").c_str(), 02755); // a group-shared folder: the bit is not installed
    // share is left out of this loop, so it keeps 02755, and the package must still show 0755 for
    // it. The other folders are set here so the umask does not decide their mode.
    for (const fs::path& folder : {files, files / "bin", files / "lib", files / "share" / "empty"})
        ::chmod(folder.c_str(), 0755);
    ::chmod((files / "Caf\xc3\xa9 notes.txt").c_str(), 0644);
}

/** The distinct statuses one product goes through. */
class StatusRecorder : public Kovalen::IEventListener<Kovalen::UpdateManager::ProductChangedEvent>
{
public:
    // Registers in the constructor and unregisters in the destructor, so it must not outlive
    // manager.
    StatusRecorder(Kovalen::UpdateManager::UpdateManager& manager, std::string sku)
        : mManager(manager), mSku(std::move(sku))
    {
        mManager.AddListener(this);
    }
    ~StatusRecorder() override { mManager.RemoveListener(this); }
    StatusRecorder(const StatusRecorder&) = delete;
    StatusRecorder& operator=(const StatusRecorder&) = delete;

    void notify(const Kovalen::UpdateManager::ProductChangedEvent& event) override
    {
        // Events for other SKUs are ignored.
        if (event.sku == mSku)
            Sample();
    }

    /** Records the product's status now, also when it changed without an announcement. */
    void Sample()
    {
        // Asks the manager directly, so a status that changed with no event is still caught when
        // the loop calls Sample.
        const std::string status = ToString(mManager.GetProduct(mSku).installer.GetStatus());
        // Only changes are kept. Five samples of one status leave one entry, and a status that
        // returns after another is recorded again.
        if (statuses.empty() || statuses.back() != status)
            statuses.push_back(status);
    }

    std::vector<std::string> statuses;

private:
    Kovalen::UpdateManager::UpdateManager& mManager;
    std::string mSku;
};

class ReleaseToolTest : public ::testing::Test
{
protected:
    // The key pair is made once and shared read-only by every test. Its folder lives until
    // TearDownTestSuite.
    static void SetUpTestSuite()
    {
        sShared = new TempDir();
        sKeys = new KeyPair(sShared->Path());
    }

    static void TearDownTestSuite()
    {
        // The password keys exist only if a test asked for them. Deleting null does nothing, and
        // the pointer is reset for a later run of the suite.
        delete sPasswordKeys;
        sPasswordKeys = nullptr;
        delete sKeys;
        delete sShared;
    }

    // Each test object gets fresh product files under its own dir. Tests that need other files
    // remove and remake them.
    ReleaseToolTest() { MakeProductFiles(Files()); }

    /** Keys whose secret key asks for the password "correct horse" (made once: that takes seconds). */
    static const KeyPair& PasswordKeys()
    {
        // Made on first use in a subfolder of its own. KeyPair always writes test.pub and
        // test.sec, so sharing the suite's folder would overwrite sKeys.
        if (sPasswordKeys == nullptr)
        {
            fs::create_directories(sShared->Path() / "password");
            sPasswordKeys = new KeyPair(sShared->Path() / "password", "correct horse");
        }
        return *sPasswordKeys;
    }

    fs::path Files() const { return dir / "files"; }
    fs::path Out() const { return dir / "out"; }

    /** The arguments of a good release; a test changes what it needs. */
    std::vector<std::string> Arguments(const std::string& version = "1.2.3") const
    {
        // Each option is followed directly by its value. Tests change a value by finding the
        // option and writing the next element, which works only because every option appears once.
        return {"make",
                "--files",
                Files().string(),
                "--install-to",
                kInstallTo,
                "--sku",
                "DEMO-1",
                "--name",
                "Demo Product",
                "--version",
                version,
                "--base-url",
                "http://127.0.0.1:8080/",
                "--secret-key",
                sKeys->secretKey.string(),
                "--out",
                Out().string(),
                "--os-min",
                "4.19",
                "--os-max",
                "99.0",
                "--os-display",
                "Linux 4.19 or later",
                "--product-page",
                "http://example.invalid/demo"};
    }

    /** Makes a release of the product files for server's address and serves the output folder
        the way nginx with "root OUT;" does: path for path.
    */
    void PublishRelease(Kovalen::Test::HttpTestServer& server, const std::string& version)
    {
        // The base URL must carry the server's real port, so the fixed one is replaced by
        // server.Url("/").
        std::vector<std::string> arguments = Arguments(version);
        std::replace(arguments.begin(), arguments.end(), std::string("http://127.0.0.1:8080/"),
                     server.Url("/"));
        const ToolRun run = RunTool(arguments);
        // ASSERT returns only from this helper; the calling test carries on and fails on its own
        // checks.
        ASSERT_EQ(run.status, 0) << run.err;
        // Only files are served, each at "/" plus its path under Out(). For example
        // "downloads/DEMO-1-2.0.1.dmg" is served at "/downloads/DEMO-1-2.0.1.dmg", so URLs in the
        // document resolve.
        for (const auto& [name, content] : Snapshot(Out()))
        {
            if (name.back() != '/')
                server.Serve("/" + name, content);
        }
    }

    /** Drives an update manager the way the updater's window does: SetAdditionalProducts, Update,
        LaunchDownload and a ProcessState loop until the installer is available; with install, then
        LaunchInstall and the loop until the installation has ended. Returns the distinct statuses
        the product went through, in order.
    */
    std::vector<std::string> DriveUpdater(const Kovalen::Test::HttpTestServer& server, bool install)
    {
        using namespace Kovalen::UpdateManager;
        UpdateManager manager("", "127.0.0.1:" + std::to_string(server.Port()));
        StatusRecorder recorder(manager, "DEMO-1");
        manager.SetAdditionalProducts({"DEMO-1"});
        manager.Update("DEMO-1");
        EXPECT_TRUE(manager.LaunchDownload("DEMO-1", true));
        const auto seen = [&recorder](const std::string& status) {
            return std::find(recorder.statuses.begin(), recorder.statuses.end(), status) !=
                   recorder.statuses.end();
        };
        // Polls for up to 60 seconds, every 10 ms, because the manager advances only when
        // ProcessState and ProcessCompletedInstallers are called. On timeout it records a failure
        // that lists the statuses seen, then returns normally.
        const auto pumpUntil = [&](const std::function<bool()>& done)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline)
            {
                manager.ProcessState();
                manager.ProcessCompletedInstallers();
                recorder.Sample();
                if (done())
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::string statuses;
            for (const std::string& status : recorder.statuses)
                statuses += " \"" + status + "\"";
            ADD_FAILURE() << "timed out after" << statuses;
        };
        // Either error status also ends the wait, so a failed download does not use up the 60
        // seconds.
        pumpUntil([&] { return seen("installer available") || seen("download error") || seen("error"); });
        // Installs only after a download that reached "installer available"; otherwise the
        // statuses so far are returned as they are.
        if (install && recorder.statuses.back() == "installer available")
        {
            EXPECT_TRUE(manager.LaunchInstall("DEMO-1", true));
            // Taking the installer back from the install thread (which the manager must do before it
            // goes) rescans the product: its image is still there, so it is "installer available" again.
            pumpUntil(
                [&] {
                    return seen("error") ||
                           (seen("install complete") && recorder.statuses.back() == "installer available");
                });
        }
        return recorder.statuses;
    }

    /** Unpacks the image without mounting it, so the package can be read anywhere. */
    fs::path Unpack(const fs::path& image)
    {
        // Removed first, so files from an earlier unpacking in the same test cannot remain.
        const fs::path unpacked = dir / "unpacked";
        fs::remove_all(unpacked);
        EXPECT_EQ(RunQuietly({kUnsquashfs, "-d", unpacked.string(), image.string()}), 0);
        return unpacked;
    }

    // The tool publishes downloads/SKU-VERSION.dmg, puts the .zck form beside it, and writes the
    // document at api/resources/soft/SKU/mac/latest.
    fs::path Image(const std::string& version = "1.2.3") const
    {
        return Out() / "downloads" / ("DEMO-1-" + version + ".dmg");
    }
    fs::path Chunked(const std::string& version = "1.2.3") const
    {
        return Out() / "downloads" / ("DEMO-1-" + version + ".dmg.zck");
    }
    fs::path Document() const { return Out() / "api" / "resources" / "soft" / "DEMO-1" / "mac" / "latest"; }

    // These live across tests as raw pointers. They are created in SetUpTestSuite or PasswordKeys
    // and deleted in TearDownTestSuite.
    static TempDir* sShared;
    static KeyPair* sKeys;
    static KeyPair* sPasswordKeys;
    TempDir dir;
};

TempDir* ReleaseToolTest::sShared = nullptr;
KeyPair* ReleaseToolTest::sKeys = nullptr;
KeyPair* ReleaseToolTest::sPasswordKeys = nullptr;

} // namespace

TEST_F(ReleaseToolTest, DocumentIsReadByTheLibraryAndDescribesTheImage)
{
    const ToolRun run = RunTool(Arguments());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // rfind(text, 0) tries only position 0, so comparing with 0 is a prefix check.
    EXPECT_EQ(run.out.rfind("updater-release: made DEMO-1 1.2.3 (Demo Product)\n", 0), 0u) << run.out;
    // Only the two published files remain: no work folder, no logs.
    std::vector<std::string> published;
    for (const auto& entry : Snapshot(Out()))
        published.push_back(entry.first);
    // Snapshot's map is sorted by name and folders end in "/", so the exact list also shows
    // nothing else was written.
    EXPECT_EQ(published, (std::vector<std::string>{
                             "api/", "api/resources/", "api/resources/soft/", "api/resources/soft/DEMO-1/",
                             "api/resources/soft/DEMO-1/mac/", "api/resources/soft/DEMO-1/mac/latest",
                             "downloads/", "downloads/DEMO-1-1.2.3.dmg", "downloads/DEMO-1-1.2.3.dmg.zck"}));

    boost::property_tree::ptree tree;
    ASSERT_NO_THROW(Kovalen::UpdateManager::JsonReader::Read(ReadFile(Document()), tree));
    const Kovalen::UpdateManager::ProductResources resources(tree);
    ASSERT_TRUE(resources.IsValidResources());
    Kovalen::UpdateManager::ProductDescription description;
    Kovalen::UpdateManager::ProductDescriptionFactory factory;
    ASSERT_TRUE(factory.Create("DEMO-1", "not_installed", resources.GetProductProperties(), description));
    EXPECT_EQ(description.name, "Demo Product");
    EXPECT_EQ(description.version, "1.2.3");
    EXPECT_EQ(description.permalink, "http://127.0.0.1:8080/downloads/DEMO-1-1.2.3.dmg");
    EXPECT_EQ(description.productPage, "http://example.invalid/demo");
    EXPECT_EQ(description.platformMinVersion, "4.19");
    EXPECT_EQ(description.platformMaxVersion, "99.0");
    EXPECT_EQ(description.platformDisplayVersion, "Linux 4.19 or later");
    EXPECT_EQ(resources.GetProductProperties().get<std::string>("resources_site_link"),
              "http://example.invalid/demo");

    const std::string image = ReadFile(Image());
    // Size and MD5 in the document must match the image bytes, and also the library's own Check
    // functions, which the updater uses.
    EXPECT_EQ(description.size, image.size());
    EXPECT_EQ(description.checksum, Md5(image));
    EXPECT_EQ(static_cast<std::uint64_t>(Kovalen::UpdateManager::Check::ComputeSize(Image())),
              description.size);
    EXPECT_EQ(Kovalen::UpdateManager::Check::ComputeChecksum(Image()), description.checksum);
    EXPECT_EQ(tree.get<std::string>("total"), "1");
    // The property tree reads a number and a quoted string alike, so only the raw text shows that
    // size is unquoted.
    EXPECT_NE(ReadFile(Document()).find("\"size\": " + std::to_string(image.size())), std::string::npos)
        << "size is a JSON number";

    const auto& chunked = resources.GetProductProperties().get_child("chunked");
    // Exactly three keys: href, header_size and header_sha256.
    EXPECT_EQ(chunked.size(), 3u);
    EXPECT_EQ(chunked.get<std::string>("href"), "http://127.0.0.1:8080/downloads/DEMO-1-1.2.3.dmg.zck");
    ChunkedFile file(Chunked());
    ASSERT_TRUE(file.Valid());
    // The header facts in the document must equal what libzck reads from the file itself.
    EXPECT_EQ(chunked.get<std::int64_t>("header_size"), zck_get_header_length(file.Context()));
    char* digest = zck_get_header_digest(file.Context());
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(chunked.get<std::string>("header_sha256"), digest);
    std::free(digest);
    // 64 hex characters are the 32 bytes of a SHA-256 digest.
    EXPECT_EQ(chunked.get<std::string>("header_sha256").size(), 64u);
    EXPECT_NE(ReadFile(Document()).find("\"header_size\": " + chunked.get<std::string>("header_size")),
              std::string::npos)
        << "header_size is a JSON number";

    // A web server's user must be able to read what was published.
    for (const fs::path& published : {Image(), Chunked(), Document()})
        EXPECT_EQ(fs::status(published).permissions() & 0777, 0644) << published;
    // Files are 0644 and the downloads folder 0755, whatever the tool's umask.
    EXPECT_EQ(fs::status(Out() / "downloads").permissions() & 0777, 0755);
}

TEST_F(ReleaseToolTest, ImageHoldsAPackageThatMinisignVerifies)
{
    ASSERT_EQ(RunTool(Arguments()).status, 0);
    const fs::path unpacked = Unpack(Image());
    const std::map<std::string, std::string> files = Snapshot(unpacked);
    // Exactly two files: the package and its detached signature. Their base name matches SafeName
    // of "Demo Product", "Demo_Product".
    ASSERT_EQ(files.size(), 2u);
    ASSERT_EQ(files.count("Demo_Product.pkg"), 1u);
    ASSERT_EQ(files.count("Demo_Product.pkg.minisig"), 1u);

    const fs::path package = unpacked / "Demo_Product.pkg";
    const fs::path signature = unpacked / "Demo_Product.pkg.minisig";
    EXPECT_EQ(RunQuietly({kMinisign, "-Vm", package.string(), "-x", signature.string(), "-p",
                          sKeys->publicKey.string()}),
              0);
    // The install helper reads the product, the version and the exact size from the trusted
    // comment, which the global signature covers; minisign -V checks that as well. No time stamp:
    // signing the same package again gives the same file.
    EXPECT_NE(ReadFile(signature).find("\ntrusted comment: sku=DEMO-1 version=1.2.3 size=" +
                                       std::to_string(fs::file_size(package)) + " file=Demo_Product.pkg\n"),
              std::string::npos)
        << ReadFile(signature);

    // The signature covers the package: a changed byte fails.
    std::string bytes = ReadFile(package);
    // Flipping the lowest bit of the middle byte changes exactly one byte.
    bytes[bytes.size() / 2] ^= 1;
    WriteFile(package, bytes);
    EXPECT_NE(RunQuietly({kMinisign, "-Vm", package.string(), "-x", signature.string(), "-p",
                          sKeys->publicKey.string()}),
              0);
}

TEST_F(ReleaseToolTest, PackageStartsWithTheManifestAndHoldsOnlyTheOwnedFolder)
{
    ASSERT_EQ(RunTool(Arguments()).status, 0);
    const std::vector<PackageEntry> entries = ReadPackage(Unpack(Image()) / "Demo_Product.pkg");
    ASSERT_FALSE(entries.empty());
    // +INSTALL comes first and holds the install folder plus a newline, one line per folder.
    EXPECT_EQ(entries[0].name, "+INSTALL");
    EXPECT_EQ(entries[0].type, AE_IFREG);
    EXPECT_EQ(entries[0].content, std::string(kInstallTo) + "\n");
    // Every entry, +INSTALL and the rest, carries the same fixed time, so the package does not
    // depend on when the files were made.
    EXPECT_EQ(entries[0].modified, 946684800);

    std::map<std::string, PackageEntry> byName;
    for (std::size_t i = 1; i < entries.size(); ++i)
    {
        const PackageEntry& entry = entries[i];
        std::string name = entry.name;
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        // Every other entry is the install folder itself or lies below it; nothing else on the
        // target system is touched.
        EXPECT_TRUE(name == kInstallTo || name.rfind(std::string(kInstallTo) + "/", 0) == 0) << name;
        // Owner root with uid and gid 0 on every entry, whoever owns the source files.
        EXPECT_EQ(entry.uid, 0) << name;
        EXPECT_EQ(entry.gid, 0) << name;
        EXPECT_EQ(entry.owner, "root") << name;
        EXPECT_EQ(entry.modified, 946684800) << name;
        // Keys are paths relative to the install folder. The prefix and its slash are cut, so
        // kInstallTo + "/bin" gives "bin". The folder itself is shorter than prefix plus slash,
        // and substr at its own size gives "".
        byName[name.substr(std::min(name.size(), std::string(kInstallTo).size() + 1))] = entry;
    }

    struct Expected
    {
        std::string name;
        mode_t type;
        mode_t permissions;
        std::string content; // content of a file, target of a link
    };
    // share expects 0755 although the source folder has 02755. bin/libdemo keeps its target that
    // leaves bin, since the target ends inside the product.
    const Expected expected[] = {
        {"", AE_IFDIR, 0755, ""},
        {"bin", AE_IFDIR, 0755, ""},
        {"bin/demo", AE_IFREG, 0755, "#!/bin/sh\necho demo\n"},
        {"bin/libdemo", AE_IFLNK, 0777, "../lib/libdemo.so.1"},
        {"lib/libdemo.so.1", AE_IFREG, 0640, std::string(100000, 'L')},
        {"lib/libdemo.so", AE_IFLNK, 0777, "libdemo.so.1"},
        {"share", AE_IFDIR, 0755, ""},
        {"share/empty", AE_IFDIR, 0755, ""},
        {"Caf\xc3\xa9 notes.txt", AE_IFREG, 0644, "notes\n"},
    };
    EXPECT_EQ(byName.size(), 10u); // the above plus the folder lib
    for (const Expected& e : expected)
    {
        ASSERT_EQ(byName.count(e.name), 1u) << e.name;
        const PackageEntry& entry = byName[e.name];
        EXPECT_EQ(entry.type, e.type) << e.name;
        EXPECT_EQ(entry.permissions, e.permissions) << e.name;
        // A link is compared by its target, anything else by its content.
        EXPECT_EQ(e.type == AE_IFLNK ? entry.link : entry.content, e.content) << e.name;
    }
}

TEST_F(ReleaseToolTest, ImageMountsWithSquashfuse)
{
    const std::string missing = Kovalen::Test::SquashFsImage::MissingPrerequisite();
    // Skipped when squashfuse cannot be used here, with the reason MissingPrerequisite gives.
    if (!missing.empty())
        GTEST_SKIP() << missing;
    ASSERT_EQ(RunTool(Arguments()).status, 0);
    const fs::path mountPoint = dir / "mnt";
    fs::create_directories(mountPoint);
    ASSERT_EQ(RunQuietly({"/usr/bin/squashfuse", Image().string(), mountPoint.string()}), 0);
    std::map<std::string, std::string> mounted = Snapshot(mountPoint);
    EXPECT_EQ(RunQuietly({"/usr/bin/fusermount3", "-u", mountPoint.string()}), 0);
    // Runs after fusermount3 whatever it returned, before dir goes away.
    Kovalen::Test::SquashFsImage::UnmountAllIn(dir.Path());
    // The mounted view must equal the unpacked one, so the kernel-free mount and unsquashfs read
    // the image alike.
    EXPECT_EQ(mounted, Snapshot(Unpack(Image())));
    EXPECT_EQ(mounted.size(), 2u);
}

TEST_F(ReleaseToolTest, UpdateManagerDownloadsAndVerifiesTheRelease)
{
    Kovalen::Test::HttpTestServer server;
    PublishRelease(server, "2.0.1");
    TempDir home;
    // HOME points the updater's downloads at a temporary folder; Downloads is made in advance
    // under it.
    Kovalen::Test::ScopedEnvironmentVariable homeVariable("HOME", home.Path().string());
    // The updater keeps its chunked files under the home too, whatever the caller set.
    Kovalen::Test::ScopedEnvironmentVariable cacheVariable("XDG_CACHE_HOME", "");
    fs::create_directories(home / "Downloads");

    const std::vector<std::string> statuses = DriveUpdater(server, false);
    EXPECT_EQ(statuses.back(), "installer available");
    // The downloaded image must equal the published one byte for byte.
    EXPECT_EQ(ReadFile(home / "Downloads" / "DEMO-1-2.0.1.dmg"), ReadFile(Image("2.0.1")));
}

TEST_F(ReleaseToolTest, UpdaterMountsTheImageAndAsksTheHelperForThePackage)
{
    UPDATER_SKIP_UNLESS_ROOT("the updater only speaks to a privileged helper that runs as root");
    const std::string missing = Kovalen::Test::SquashFsImage::MissingPrerequisite();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    Kovalen::Test::InstallSandbox sandbox;
    // The helper server records each frame it receives; exactly one is expected.
    Kovalen::Test::HelperTestServer helper(sandbox.IpcDir(), Kovalen::Test::HelperTestServer::Mode::Reply);
    Kovalen::Test::HttpTestServer server;
    PublishRelease(server, "2.0.1");
    Kovalen::Test::ScopedEnvironmentVariable homeVariable("HOME", sandbox.Root().string());
    // The updater keeps its chunked files under the home too, whatever the caller set.
    Kovalen::Test::ScopedEnvironmentVariable cacheVariable("XDG_CACHE_HOME", "");
    fs::create_directories(sandbox.Root() / "Downloads");

    const std::vector<std::string> statuses = DriveUpdater(server, true);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "install complete"), statuses.end());
    ASSERT_EQ(helper.Frames().size(), 1u);
    // The package, not its signature beside it, is what the helper is asked to install.
    const std::string message = helper.Frames()[0].message;
    // Prefix check again: the request must start with the installer command and its arguments.
    EXPECT_EQ(message.rfind("run /usr/sbin/installer -verboseR -target / -pkg ", 0), 0u) << message;
    EXPECT_NE(message.find((sandbox.MountBase() / "Demo_Product.pkg").string()), std::string::npos)
        << message;
    // The mount the updater made for the package is gone after the install.
    EXPECT_FALSE(fs::exists(sandbox.MountBase()));
}

TEST_F(ReleaseToolTest, HelperInstallsAReleaseTheUpdaterDownloaded)
{
    UPDATER_SKIP_UNLESS_ROOT("the updater only speaks to a privileged helper that runs as root");
    const std::string missing = Kovalen::Test::SquashFsImage::MissingPrerequisite();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    Kovalen::Test::InstallSandbox sandbox;
    const fs::path root = sandbox.Root() / "root";
    const fs::path keys = sandbox.Root() / "keys";
    // Another product's folder beside the install folder must survive, since the helper replaces
    // only the owned folder.
    fs::create_directories(root / "opt" / "Kovalen" / "OtherProduct");
    WriteFile(root / "opt" / "Kovalen" / "OtherProduct" / "keep", "another product");
    fs::create_directories(keys);
    // The helper trusts the keys folder, and the suite's public key there makes the package signed
    // with sKeys acceptable.
    fs::copy_file(sKeys->publicKey, keys / "maker.pub");
    Kovalen::Test::HelperProcess helper(root, keys, sandbox.IpcDir());
    Kovalen::Test::HttpTestServer server;
    PublishRelease(server, "2.0.1");
    Kovalen::Test::ScopedEnvironmentVariable homeVariable("HOME", sandbox.Root().string());
    // The updater keeps its chunked files under the home too, whatever the caller set.
    Kovalen::Test::ScopedEnvironmentVariable cacheVariable("XDG_CACHE_HOME", "");
    fs::create_directories(sandbox.Root() / "Downloads");

    const std::vector<std::string> statuses = DriveUpdater(server, true);
    ASSERT_NE(std::find(statuses.begin(), statuses.end(), "install complete"), statuses.end())
        << helper.Log();
    const fs::path installed = root / kInstallTo;
    // The installed tree equals the source tree, links and contents included.
    EXPECT_EQ(Snapshot(installed), Snapshot(Files()));
    // The source share had 02755, so 0755 here shows the setgid bit was dropped. "" is the install
    // folder itself. Each path must belong to uid 0.
    for (const auto& [name, mode] : std::map<std::string, unsigned>{
             {"bin/demo", 0755}, {"lib/libdemo.so.1", 0640}, {"share", 0755}, {"", 0755}})
    {
        struct stat info
        {
        };
        ASSERT_EQ(::lstat((installed / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 07777, mode) << name;
        EXPECT_EQ(info.st_uid, 0u) << name;
    }
    EXPECT_EQ(ReadFile(root / "opt" / "Kovalen" / "OtherProduct" / "keep"), "another product");
    EXPECT_FALSE(fs::exists(sandbox.MountBase()));
}

TEST_F(ReleaseToolTest, BadInputFailsWithOneLineAndLeavesNothing)
{
    struct Case
    {
        std::string what;
        std::function<void(std::vector<std::string>&, const fs::path& files)> change;
        std::string message; // part of the error line
    };
    // Writes value into the element right after option.
    const auto set = [](const std::string& option, const std::string& value)
    {
        return [option, value](std::vector<std::string>& arguments, const fs::path&)
        { *(std::find(arguments.begin(), arguments.end(), option) + 1) = value; };
    };
    // Removes the option and its value, two elements.
    const auto drop = [](const std::string& option)
    {
        return [option](std::vector<std::string>& arguments, const fs::path&)
        {
            const auto it = std::find(arguments.begin(), arguments.end(), option);
            arguments.erase(it, it + 2);
        };
    };
    // Wraps a step that adds files under files and leaves the arguments unchanged.
    const auto addFile = [](std::function<void(const fs::path&)> make)
    { return [make](std::vector<std::string>&, const fs::path& files) { make(files); }; };
    // Each case changes one thing in a good release. "--os-max 4.18" against "--os-min 4.19"
    // admits no OS. "." as install folder would name the root. The last three links each end
    // outside the owned folder.
    const Case cases[] = {
        {"files folder missing", set("--files", "/nonexistent/files"), "does not exist"},
        {"files folder empty",
         [](std::vector<std::string>& arguments, const fs::path& files)
         {
             fs::remove_all(files);
             fs::create_directories(files);
             (void)arguments;
         },
         "is empty"},
        {"files folder is a file",
         [](std::vector<std::string>&, const fs::path& files)
         {
             fs::remove_all(files);
             WriteFile(files, "x");
         },
         "is not a folder"},
        {"absolute install folder", set("--install-to", "/opt/Kovalen/DemoProduct"), "bad install folder"},
        {"install folder climbing", set("--install-to", "opt/Kovalen/../../etc"), "bad install folder"},
        {"install folder is a system folder", set("--install-to", "opt"), "system folder"},
        {"install folder is the root", set("--install-to", "."), "bad install folder"},
        {"SKU with a slash", set("--sku", "DEMO/1"), "bad SKU"},
        {"SKU climbing", set("--sku", ".."), "bad SKU"},
        {"version of one number", set("--version", "3"), "bad version"},
        {"version with letters", set("--version", "1.2-beta"), "bad version"},
        {"version with five numbers", set("--version", "1.2.3.4.5"), "bad version"},
        {"empty name", set("--name", ""), "name is empty"},
        {"name not UTF-8", set("--name", "Demo\xff"), "not UTF-8"},
        {"base URL without scheme", set("--base-url", "127.0.0.1:8080"), "bad base URL"},
        {"OS range admitting nothing", set("--os-max", "4.18"), "lies above the maximum"},
        {"bad OS maximum", set("--os-max", "latest"), "bad maximum OS version"},
        {"missing option", drop("--sku"), "missing --sku"},
        {"unknown image format",
         [](std::vector<std::string>& arguments, const fs::path&) {
             arguments.insert(arguments.end(), {"--image", "gzip"});
         },
         "unknown image format"},
        {"unknown option",
         [](std::vector<std::string>& arguments, const fs::path&) { arguments.push_back("--force"); },
         "unknown option"},
        {"secret key missing", set("--secret-key", "/nonexistent/key"), "does not exist"},
        {"secret key not a key",
         [](std::vector<std::string>& arguments, const fs::path& files)
         {
             // A comment line with no key material, so minisign itself cannot sign and the tool
             // reports that.
             WriteFile(files.parent_path() / "bad.sec", "untrusted comment: not a key\nAAAA\n");
             *(std::find(arguments.begin(), arguments.end(), "--secret-key") + 1) =
                 (files.parent_path() / "bad.sec").string();
         },
         "minisign could not sign"},
        {"secret key among the files",
         [](std::vector<std::string>& arguments, const fs::path& files)
         {
             // A secret key under the files folder is refused before anything is packaged.
             fs::copy_file(sKeys->secretKey, files / "share" / "demo.sec");
             *(std::find(arguments.begin(), arguments.end(), "--secret-key") + 1) =
                 (files / "share" / "demo.sec").string();
         },
         "lies inside the files folder"},
        {"output inside the files folder",
         [](std::vector<std::string>& arguments, const fs::path& files)
         { *(std::find(arguments.begin(), arguments.end(), "--out") + 1) = (files / "out").string(); },
         "inside the files folder"},
        {"output below a file",
         [](std::vector<std::string>& arguments, const fs::path& files)
         {
             // A regular file stands where a parent of --out must be a folder, and the message
             // must name it.
             WriteFile(files.parent_path() / "a-file", "x");
             *(std::find(arguments.begin(), arguments.end(), "--out") + 1) =
                 (files.parent_path() / "a-file" / "out").string();
         },
         "a-file"},
        {"output is a file",
         [](std::vector<std::string>& arguments, const fs::path& files)
         {
             WriteFile(files.parent_path() / "a-file", "x");
             *(std::find(arguments.begin(), arguments.end(), "--out") + 1) =
                 (files.parent_path() / "a-file").string();
         },
         "is not a folder"},
        {"setuid file",
         addFile(
             [](const fs::path& files)
             {
                 // 04755 sets the setuid bit on a product file, which the tool refuses.
                 WriteFile(files / "bin" / "su-demo", "x");
                 ::chmod((files / "bin" / "su-demo").c_str(), 04755);
             }),
         "setuid"},
        {"FIFO", addFile([](const fs::path& files) { ::mkfifo((files / "pipe").c_str(), 0644); }),
         "not a file, folder or symbolic link"},
        // A sparse file: nothing is read before the size is refused.
        {"more bytes than the install helper takes",
         addFile(
             [](const fs::path& files)
             {
                 WriteFile(files / "huge", "");
                 // 16 × 1024³ + 1 = 17179869185 bytes; 16ll keeps the product in 64 bits. truncate
                 // makes the file sparse, so it takes no disk space.
                 ASSERT_EQ(::truncate((files / "huge").c_str(), 16ll * 1024 * 1024 * 1024 + 1), 0);
             }),
         "more than the install helper accepts"},
        {"absolute link",
         addFile([](const fs::path& files) { fs::create_symlink("/etc/passwd", files / "bin" / "l"); }),
         "outside the installed folder"},
        {"link climbing out",
         addFile([](const fs::path& files) { fs::create_symlink("../../x", files / "bin" / "l"); }),
         "outside the installed folder"},
        // "s" points at the owned folder itself, so "s/.." is its parent, whatever the text suggests.
        {"link climbing through a link",
         addFile(
             [](const fs::path& files)
             {
                 fs::create_symlink(".", files / "s");
                 fs::create_symlink("s/../x", files / "l");
             }),
         "outside the installed folder"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Every case starts from fresh product files and no output folder, since cases remove, add
        // or replace files.
        fs::remove_all(Files());
        MakeProductFiles(Files());
        fs::remove_all(Out());
        std::vector<std::string> arguments = Arguments();
        c.change(arguments, Files());
        const ToolRun run = RunTool(arguments);
        // Exit 1, nothing on standard output, and one error line with the tool's prefix that
        // contains the case's message.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> lines = run.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind("updater-release: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        EXPECT_FALSE(fs::exists(Out())) << "the output folder was made and left behind";
        // Nothing was made inside the files folder either, where one case points --out.
        EXPECT_FALSE(fs::exists(Files() / "out"));
    }
}

TEST_F(ReleaseToolTest, UnwritableOutputFolderIsReportedForANormalUser)
{
    // root is not stopped by permission bits, so a read-only folder stops only other users.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only folder; the case of a file in the way is in the table";
    // The mode is restored right after the run, before any check, so dir can still be removed even
    // if a check fails.
    fs::create_directories(Out());
    ::chmod(Out().c_str(), 0555);
    const ToolRun run = RunTool(Arguments());
    ::chmod(Out().c_str(), 0755);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.ErrLines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find("cannot write into the output folder"), std::string::npos) << run.err;
    // The folder stays, but nothing was written into it.
    EXPECT_TRUE(Snapshot(Out()).empty());
}

TEST_F(ReleaseToolTest, ExistingReleaseIsKeptAndANewVersionBecomesLatest)
{
    ASSERT_EQ(RunTool(Arguments()).status, 0);
    const std::map<std::string, std::string> before = Snapshot(Out());

    WriteFile(Files() / "bin" / "demo", "#!/bin/sh\necho changed\n");
    const ToolRun again = RunTool(Arguments());
    // The same version is refused even though a file changed, and the output stays unchanged byte
    // for byte.
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.ErrLines().size(), 1u) << again.err;
    EXPECT_NE(again.err.find("the release DEMO-1 1.2.3 already exists"), std::string::npos) << again.err;
    EXPECT_EQ(Snapshot(Out()), before);

    // A new version adds its image and chunked form, two files, and rewrites the one document.
    ASSERT_EQ(RunTool(Arguments("1.3")).status, 0);
    EXPECT_EQ(ReadFile(Image()), before.at("downloads/DEMO-1-1.2.3.dmg"))
        << "older images stay for late downloads";
    boost::property_tree::ptree tree;
    Kovalen::UpdateManager::JsonReader::Read(ReadFile(Document()), tree);
    // resources is a list, and its first element carries the latest version.
    EXPECT_EQ(tree.get_child("resources").front().second.get<std::string>("version"), "1.3");
    EXPECT_EQ(Snapshot(Out()).size(), before.size() + 2);

    // A chunked form left without its image (say, an upload cut short) is not replaced either.
    fs::rename(Image("1.3"), dir / "moved.dmg");
    const std::map<std::string, std::string> withoutImage = Snapshot(Out());
    // Only the chunked form of 1.3 remains, and it alone is enough to refuse the version. The
    // error quotes its path.
    const ToolRun chunkedLeft = RunTool(Arguments("1.3"));
    EXPECT_EQ(chunkedLeft.status, 1);
    EXPECT_NE(chunkedLeft.err.find("already exists: \"" + Chunked("1.3").string()), std::string::npos)
        << chunkedLeft.err;
    EXPECT_EQ(Snapshot(Out()), withoutImage);
}

TEST_F(ReleaseToolTest, PasswordProtectedKeyReadsItsPasswordFromStandardInput)
{
    // The password files stay outside both the product and the output folder.
    TempDir keyDir;
    const KeyPair& keys = PasswordKeys();
    std::vector<std::string> arguments = Arguments();
    *(std::find(arguments.begin(), arguments.end(), "--secret-key") + 1) = keys.secretKey.string();

    WriteFile(keyDir / "wrong", "battery staple\n");
    // Standard input holds the wrong password and a newline. minisign's refusal must reach the
    // tool's single error line.
    const ToolRun wrong = RunTool(arguments, (keyDir / "wrong").string());
    EXPECT_EQ(wrong.status, 1);
    ASSERT_EQ(wrong.ErrLines().size(), 1u) << wrong.err;
    EXPECT_NE(wrong.err.find("Wrong password"), std::string::npos) << wrong.err;
    EXPECT_FALSE(fs::exists(Out()));

    WriteFile(keyDir / "right", "correct horse\n");
    const ToolRun right = RunTool(arguments, (keyDir / "right").string());
    ASSERT_EQ(right.status, 0) << right.err;
    const fs::path unpacked = Unpack(Image());
    // Without -x, minisign looks for the package's name plus ".minisig", which lies beside it in
    // the image.
    EXPECT_EQ(RunQuietly({kMinisign, "-Vm", (unpacked / "Demo_Product.pkg").string(), "-p",
                          keys.publicKey.string()}),
              0);
}

TEST_F(ReleaseToolTest, InterruptionAtThePasswordPromptLeavesNothing)
{
    // A Ctrl-C reaches the whole foreground process group: the tool and the minisign it waits for.
    TempDir keyDir;
    const KeyPair& keys = PasswordKeys();
    std::vector<std::string> arguments = Arguments();
    *(std::find(arguments.begin(), arguments.end(), "--secret-key") + 1) = keys.secretKey.string();
    const fs::path fifo = keyDir / "terminal";
    // The FIFO is opened O_RDWR, so the open does not wait for a writer. The child holds the write
    // end itself, so reads never reach end of file and minisign waits at its prompt.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::vector<std::string> command{kTool};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // data() gives the char* that argv needs. The strings stay in command, which lives until after
    // posix_spawn.
    for (std::string& argument : command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, fifo.c_str(), O_RDWR, 0); // never any input
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (keyDir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group id 0 makes the child lead a new process group with its own pid. kill(-pid) then
    // reaches the tool and its minisign but not this test process.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    // Wait until minisign asks for the password: its prompt goes to a log in the tool's work folder.
    const auto prompted = [this]
    {
        for (const auto& [name, content] : Snapshot(Out()))
        {
            if (name.find("minisign.log") != std::string::npos &&
                content.find("Password") != std::string::npos)
                return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!prompted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(prompted());
    ::kill(-pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The tool must exit normally with 1, not die of the signal, and print only the interruption
    // line. The output folder, its work folder included, must be gone.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFile(keyDir / "err"), "updater-release: interrupted\n");
    EXPECT_FALSE(fs::exists(Out()));
}

TEST_F(ReleaseToolTest, ChunkedFormExpandsToTheImageAndItsHeaderIsCheckedAgainstTheDocument)
{
    ASSERT_EQ(RunTool(Arguments()).status, 0);
    boost::property_tree::ptree tree;
    Kovalen::UpdateManager::JsonReader::Read(ReadFile(Document()), tree);
    const auto& product = tree.get_child("resources").front().second;
    const auto headerSize = product.get<std::int64_t>("chunked.header_size");
    const auto headerSha256 = product.get<std::string>("chunked.header_sha256");

    // Opened the way a client does, with the header size and digest the document gives.
    ChunkedFile trusted(Chunked(), headerSize, headerSha256);
    ASSERT_TRUE(trusted.Valid()) << zck_get_error(trusted.Context());
    // Besides the header, the whole file uses SHA-256.
    EXPECT_EQ(zck_get_full_hash_type(trusted.Context()), ZCK_HASH_SHA256);
    EXPECT_GT(trusted.Chunks().size(), 0u);
    EXPECT_EQ(trusted.Expand(), ReadFile(Image()));
    // The tool a maker or a server has at hand agrees.
    ChildProcess::Streams streams;
    streams.input = "/dev/null";
    streams.output = (dir / "expanded").string();
    streams.error = "/dev/null";
    // unzck -c writes the expanded bytes to standard output, which goes to a file here.
    EXPECT_EQ(ChildProcess::RunAndWait({"/usr/bin/unzck", "-c", Chunked().string()}, streams), 0);
    EXPECT_EQ(ReadFile(dir / "expanded"), ReadFile(Image()));

    // A reader given other facts than the file's refuses the header, so a client finds a swapped
    // or damaged index before it uses any chunk digest in it.
    std::string otherDigest = headerSha256;
    // Changes the hex digit at index 10 to another digit: '0' becomes '1', anything else '0', so
    // the digest always differs.
    otherDigest[10] = otherDigest[10] == '0' ? '1' : '0';
    EXPECT_FALSE(ChunkedFile(Chunked(), headerSize, otherDigest).Valid());
    // A header length one byte too long is refused as well.
    EXPECT_FALSE(ChunkedFile(Chunked(), headerSize + 1, headerSha256).Valid());
    std::string bytes = ReadFile(Chunked());
    // Flipping a bit in the last header byte, index headerSize - 1, keeps the length but breaks
    // the header digest.
    bytes[static_cast<std::size_t>(headerSize) - 1] ^= 1;
    WriteFile(dir / "damaged.zck", bytes);
    EXPECT_FALSE(ChunkedFile(dir / "damaged.zck", headerSize, headerSha256).Valid());
}

TEST_F(ReleaseToolTest, SameFilesGiveTheSameImageAndChunkedForm)
{
    ASSERT_EQ(RunTool(Arguments()).status, 0);
    const std::string image = ReadFile(Image());
    const std::string chunked = ReadFile(Chunked());
    const std::string document = ReadFile(Document());

    // Copied files have new times; the release does not depend on them, nor on a second's passing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const fs::path copy = dir / "copy";
    // cp -R without -p gives every copy new modification times; the rename puts them back at the
    // same path.
    ASSERT_EQ(RunQuietly({"/bin/cp", "-R", Files().string(), copy.string()}), 0);
    fs::remove_all(Files());
    fs::rename(copy, Files());
    fs::remove_all(Out());
    ASSERT_EQ(RunTool(Arguments()).status, 0);
    // EXPECT_TRUE with == keeps a mismatch from printing megabytes of bytes.
    EXPECT_TRUE(ReadFile(Image()) == image) << "the image differs";
    EXPECT_TRUE(ReadFile(Chunked()) == chunked) << "the chunked form differs";
    EXPECT_EQ(ReadFile(Document()), document);
}

TEST_F(ReleaseToolTest, ReleasesDifferingInOneFileShareMostChunks)
{
    // A few MiB of product: files of text-like, compressible bytes, one of which changes in place
    // and grows by an inserted block, as a rebuilt library does.
    std::mt19937 random(20);
    // The generator has a fixed seed, so each run makes the same bytes. Words and numbers are
    // appended until the size is reached, then cut to exactly size.
    const auto content = [&random](std::size_t size)
    {
        static const std::string words[] = {"alpha ", "beta ", "gamma ", "delta ", "\n", "epsilon_",
                                            "zeta ",  "0x1f ", "eta ",   "theta ", "(",  ") "};
        std::string text;
        while (text.size() < size)
            text += words[random() % 12] + std::to_string(random() % 1000);
        text.resize(size);
        return text;
    };
    fs::remove_all(Files());
    fs::create_directories(Files() / "lib");
    // Twelve files of 512 KiB, 6 MiB of product in all.
    for (int i = 0; i < 12; ++i)
        WriteFile(Files() / "lib" / ("libpart" + std::to_string(i) + ".so"), content(512 * 1024));
    ASSERT_EQ(RunTool(Arguments("1.0")).status, 0);

    const fs::path changed = Files() / "lib" / "libpart5.so";
    std::string bytes = ReadFile(changed);
    // 64 bytes at offset 1000 are overwritten in place. Then 20000 bytes are inserted at offset
    // 300000, shifting the rest of that file.
    bytes.replace(1000, 64, std::string(64, 'X'));
    bytes.insert(300000, content(20000));
    WriteFile(changed, bytes);
    ASSERT_EQ(RunTool(Arguments("2.0")).status, 0);

    ChunkedFile first(Chunked("1.0"));
    ChunkedFile second(Chunked("2.0"));
    ASSERT_TRUE(first.Valid());
    ASSERT_TRUE(second.Valid());
    // A second-release chunk counts as shared when its digest appears in the first release, and is
    // weighted by its size.
    std::set<std::string> known;
    for (const auto& chunk : first.Chunks())
        known.insert(chunk.first);
    std::int64_t shared = 0;
    std::int64_t total = 0;
    for (const auto& [digest, size] : second.Chunks())
    {
        total += size;
        if (known.count(digest) != 0)
            shared += size;
    }
    // The uncompressed chunk sizes add up to the whole image, so every byte of it is counted.
    EXPECT_EQ(total, static_cast<std::int64_t>(fs::file_size(Image("2.0"))));
    // At least 90% of the image's bytes come in chunks a client already has from 1.0.
    EXPECT_GE(static_cast<double>(shared), 0.9 * static_cast<double>(total))
        << shared << " of " << total << " bytes in " << second.Chunks().size() << " chunks are shared";
}

TEST_F(ReleaseToolTest, CompressedImageIsMadeAloneOnRequest)
{
    fs::remove_all(Files());
    fs::create_directories(Files());
    // 4 MiB of a single byte, which compresses far below 1 MiB.
    WriteFile(Files() / "data.txt", std::string(4 * 1024 * 1024, 'd'));
    std::vector<std::string> arguments = Arguments();
    arguments.insert(arguments.end(), {"--image", "compressed"});
    ASSERT_EQ(RunTool(arguments).status, 0);
    // A compressed image comes with no chunked form, and the document has no "chunked" key.
    EXPECT_FALSE(fs::exists(Chunked()));
    EXPECT_EQ(ReadFile(Document()).find("chunked"), std::string::npos);
    EXPECT_LT(fs::file_size(Image()), 1024u * 1024u) << "the image is not compressed";
    const std::map<std::string, std::string> files = Snapshot(Unpack(Image()));
    EXPECT_EQ(files.size(), 2u);

    // The default keeps the product's bytes as they are inside the image.
    fs::remove_all(Out());
    ASSERT_EQ(RunTool(Arguments()).status, 0);
    // By default the image keeps the bytes as they are, more than 4 MiB, while the chunked form
    // compresses them below 1 MiB.
    EXPECT_GT(fs::file_size(Image()), 4u * 1024u * 1024u);
    EXPECT_LT(fs::file_size(Chunked()), 1024u * 1024u);
}
