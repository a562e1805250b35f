/*
 * Tests the update manager end to end against a local HTTP test server, with HOME pointed at a
 * temporary folder. They cover product lookup, downloads and their confirm files, pauses and
 * resumes, the file-name rules for download URLs, and installations through the install thread.
 * The fixture publishes a product document and installer bytes for each SKU. Pump stands in for
 * the updater window's timer, calling ProcessState and ProcessCompletedInstallers until a
 * condition holds. Recorder logs each event with the status it saw. AuthorisationGate holds silent
 * installations in their authorisation step, so a test can act on a product while its installation
 * runs.
 */
#include "UpdateManager.h"

#include <gtest/gtest.h>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "BundleBuilder.h"
#include "HelperAuthorization.h"
#include "HelperTestServer.h"
#include "HttpClient.h"
#include "HttpTestServer.h"
#include "InstallSandbox.h"
#include "InstallThread.h"
#include "LogCapture.h"
#include "Privileges.h"
#include "ProductDocument.h"
#include "ScopedEnvironmentVariable.h"
#include "SquashFsImage.h"
#include "TempDir.h"
#include "TestCertificate.h"

namespace fs = boost::filesystem;
using namespace Kovalen::UpdateManager;
using Kovalen::Test::AnyStartsWith;
using Kovalen::Test::HttpTestServer;
using Kovalen::Test::LogCapture;
using Kovalen::Test::ProductDocument;
using Kovalen::Test::ReadFile;
using Kovalen::Test::TempDir;
using Kovalen::Test::WriteFile;

namespace
{
// The checksum in hex, the form the product document and the confirm file carry, so downloads of
// the published bytes verify.
std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Produces predictable letters, so equal sizes with different seeds give different contents and
// different checksums. With seed 'a': i=0 gives 'a'; i=1 gives 31 % 26 = 5, so 'f'; i=7 gives (217
// + 1) % 26 = 10, so 'k'.
std::string InstallerBytes(std::size_t size, char seed = 'a')
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + (i * 31 + i / 7) % 26);
    return bytes;
}

// Records what the manager announces, with the product's status at the moment of each event.
class Recorder : public Kovalen::IEventListener<ProductChangedEvent>,
                 public Kovalen::IEventListener<ProductListChangedEvent>,
                 public Kovalen::IEventListener<DownloadProgressEvent>
{
public:
    // The three AddListener calls need explicit casts because the recorder is a listener of three
    // event types. The destructor removes the same three, so the manager never calls a destroyed
    // recorder.
    explicit Recorder(UpdateManager& manager) : mManager(manager)
    {
        manager.AddListener(static_cast<Kovalen::IEventListener<ProductChangedEvent>*>(this));
        manager.AddListener(static_cast<Kovalen::IEventListener<ProductListChangedEvent>*>(this));
        manager.AddListener(static_cast<Kovalen::IEventListener<DownloadProgressEvent>*>(this));
    }

    ~Recorder() override
    {
        mManager.RemoveListener(static_cast<Kovalen::IEventListener<ProductChangedEvent>*>(this));
        mManager.RemoveListener(static_cast<Kovalen::IEventListener<ProductListChangedEvent>*>(this));
        mManager.RemoveListener(static_cast<Kovalen::IEventListener<DownloadProgressEvent>*>(this));
    }

    void notify(const ProductChangedEvent& event) override
    {
        // The status is read when the event arrives, not later, so a sequence such as update
        // needed, then installer available, shows each step. GetProduct throws for a SKU that is
        // no longer in the list.
        changes.push_back(event.sku + ":" + ToString(mManager.GetProduct(event.sku).installer.GetStatus()));
    }
    void notify(const ProductListChangedEvent&) override { ++listChanges; }
    void notify(const DownloadProgressEvent& event) override { progress.push_back(event); }

    void Clear()
    {
        changes.clear();
        progress.clear();
        listChanges = 0;
    }

    std::vector<std::string> changes;
    std::vector<DownloadProgressEvent> progress;
    int listChanges = 0;

private:
    UpdateManager& mManager;
};

// Holds every silent installation in its authorisation step (where a user would be asked for a
// password) until released, then lets the authorisation fail; counts the installations that got
// there. Declare it after the manager, so it lets the install thread go before the manager ends.
class AuthorisationGate
{
public:
    // Replaces the helper's authorisation with Enter and a second callable that answers false. The
    // destructor passes empty functions to put the defaults back.
    AuthorisationGate()
    {
        HelperAuthorization::SetOverrides([this] { return Enter(); }, [] { return false; });
    }

    ~AuthorisationGate()
    {
        // Released before the overrides are cleared, so an install thread still blocked in Enter
        // wakes and returns first.
        Release();
        HelperAuthorization::SetOverrides({}, {});
    }

    AuthorisationGate(const AuthorisationGate&) = delete;
    AuthorisationGate& operator=(const AuthorisationGate&) = delete;

    bool WaitForRuns(int count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Waits at most 10 seconds, so a run that never arrives fails the assertion instead of
        // hanging the suite. The predicate also covers runs counted before the wait began.
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mRuns >= count; });
    }

    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReleased = true;
        }
        mChanged.notify_all();
    }

    int Runs()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRuns;
    }

private:
    // Runs on the install thread. It counts the run, wakes WaitForRuns, then blocks until Release
    // and refuses. Runs that come after Release pass straight through and are refused as well.
    bool Enter()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mRuns;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mReleased; });
        return false;
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    int mRuns = 0;
    bool mReleased = false;
};

class UpdateManagerTest : public ::testing::Test
{
protected:
    // HOME is redirected before the Downloads folder is made, so the manager's download files land
    // as HOME/Downloads/<name> inside the temporary folder.
    UpdateManagerTest() : mHome("HOME", mHomeDir.Path().string()) { fs::create_directories(Downloads()); }

    fs::path Downloads() const { return mHomeDir.Path() / "Downloads"; }

    // A bare host:port with no scheme, the plain form ResourcesHostIsPlainOrVerifiedHttps accepts.
    std::string Host() const { return "127.0.0.1:" + std::to_string(server.Port()); }

    std::string DocumentPath(const std::string& sku) const
    {
        return "/api/resources/soft/" + sku + "/mac/latest";
    }

    /** Serves a product document and its installer; returns the document. */
    ProductDocument Publish(const std::string& sku, const std::string& installer,
                            const std::string& file = "Product.dmg")
    {
        // Size and checksum are those of the bytes served, so a complete download verifies.
        // Serving the same paths again replaces what was there, which later tests use to publish a
        // new installer or a failing one.
        ProductDocument document;
        document.sku = sku;
        document.permalink = server.Url("/files/" + file);
        document.size = std::to_string(installer.size());
        document.checksum = Md5(installer);
        server.Serve("/files/" + file, installer);
        server.Serve(DocumentPath(sku), document.Json());
        return document;
    }

    /** Serves body at path in 8 KiB pieces, pausing between them, so a transfer lasts a while. */
    void ServeSlowly(const std::string& path, const std::string& body, std::chrono::milliseconds pause)
    {
        // The body goes out in 8 KiB pieces with a pause after each. For example, 64 KiB at 20 ms
        // gives 8 pieces and about 160 ms in all, long enough to act while the transfer runs.
        HttpTestServer::Resource slow;
        slow.body = body;
        slow.drip = pause;
        slow.dripChunk = 8192;
        server.Serve(path, slow);
    }

    std::unique_ptr<UpdateManager> MakeManager(const std::set<std::string>& additional)
    {
        // An empty scanner path means no installed products are found, so the additional set alone
        // decides which SKUs are asked.
        auto manager = std::make_unique<UpdateManager>("", Host());
        manager->SetAdditionalProducts(additional);
        return manager;
    }

    /** Runs the window's timer work until done() holds or the time is up. */
    static bool Pump(UpdateManager& manager, const std::function<bool()>& done,
                     std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        // The condition is checked only after a pass of manager work, and there are 10 ms between
        // passes. False means the deadline passed first.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            manager.ProcessState();
            manager.ProcessCompletedInstallers();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static UpdateStatus StatusOf(const UpdateManager& manager, const std::string& sku)
    {
        // Throws std::out_of_range when the SKU is not in the manager's list.
        return manager.GetProduct(sku).installer.GetStatus();
    }

    /** Downloads the product's installer (a package, installed without mounting) and hands it to
        the install thread, where the gate holds it.
    */
    void StartHeldInstallation(UpdateManager& manager, AuthorisationGate& gate, const std::string& sku)
    {
        manager.Update(sku);
        ASSERT_TRUE(manager.LaunchDownload(sku, false));
        ASSERT_TRUE(Pump(manager, [&] { return StatusOf(manager, sku) == InstallerAvailable; }));
        // The silent launch only schedules the installation (installer start); the ProcessState
        // below hands it to the install thread, and WaitForRuns makes sure the thread is already
        // held in the gate.
        ASSERT_TRUE(manager.LaunchInstall(sku, true));
        manager.ProcessState();
        ASSERT_EQ(StatusOf(manager, sku), InstallInProgress);
        ASSERT_TRUE(gate.WaitForRuns(1));
    }

    /** Runs the timer work until the finished installer has been taken back: taking it back
        refreshes its product, which announces the product list.
    */
    static bool PumpUntilTakenBack(UpdateManager& manager, const Recorder& events)
    {
        // The list-event count is taken before pumping, so only a list event announced after this
        // point counts as the take-back.
        const int before = events.listChanges;
        return Pump(manager, [&] { return events.listChanges > before; });
    }

    // Declared first, so it is built before and destroyed after the home folder, the environment
    // variable and the server.
    Kovalen::Test::InstallSandbox sandbox; // mount points and the helper's socket folder
    TempDir mHomeDir;
    Kovalen::Test::ScopedEnvironmentVariable mHome;
    HttpTestServer server;
};
} // namespace

// The SKU is not installed, so it is asked as not_installed and needs an update. A forced download
// of 300000 bytes then ends with the file, a confirm file holding its size and checksum, and
// exactly one status event.
TEST_F(UpdateManagerTest, AdditionalProductIsAskedAsNotInstalledAndDownloaded)
{
    const std::string installer = InstallerBytes(300000);
    Publish("SKU1", installer);
    auto manager = MakeManager({"SKU1"});
    Recorder events(*manager);
    LogCapture log({{"update_manager", ELogLevel::Info}});

    manager->Update("SKU1");
    ASSERT_EQ(manager->Count(), 1u);
    const ProductModel& product = manager->Product(0);
    EXPECT_EQ(product.description.localVersion, "not_installed");
    EXPECT_EQ(product.description.version, "2.0.0");
    EXPECT_EQ(product.installer.GetFile(), Downloads() / "Product.dmg");
    EXPECT_EQ(product.installer.GetStatus(), UpdateNeeded);
    EXPECT_EQ(events.changes, (std::vector<std::string>{"SKU1:update needed"}));
    EXPECT_EQ(events.listChanges, 1);

    events.Clear();
    ASSERT_TRUE(manager->LaunchDownload("SKU1", true));
    EXPECT_EQ(StatusOf(*manager, "SKU1"), DownloadInProgress);
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == InstallerAvailable; }));

    EXPECT_EQ(ReadFile(Downloads() / "Product.dmg"), installer);
    EXPECT_EQ(ReadFile(Downloads() / "Product.dmg.confirm"),
              "{\n    \"size\": \"300000\",\n    \"checksum\": \"" + Md5(installer) + "\"\n}\n");
    EXPECT_EQ(events.changes, (std::vector<std::string>{"SKU1:installer available"}));
    ASSERT_FALSE(events.progress.empty());
    EXPECT_EQ(events.progress.back().progress, 100.0);
    EXPECT_TRUE(events.progress.back().complete);
    // Intermediate progress events carry a fraction up to 1.0 and are never complete; only the
    // last one reads 100.0 and complete.
    for (std::size_t i = 0; i + 1 < events.progress.size(); ++i)
    {
        EXPECT_FALSE(events.progress[i].complete);
        EXPECT_LE(events.progress[i].progress, 1.0);
    }

    // Each transition and each launch is logged exactly once, even though Pump calls ProcessState
    // many times.
    const std::vector<std::string> messages = log.Messages("update_manager");
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(),
                   "State for product ProductSKU1 switch from download in progress to installer available"),
        1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), " Launch download for Product (SKU1)"), 1);
}

// With no scanner and no additional SKU, Update asks nothing, yet it still announces the empty
// list once.
TEST_F(UpdateManagerTest, ProductNeitherInstalledNorAdditionalIsNotAsked)
{
    Publish("SKU1", InstallerBytes(100));
    auto manager = MakeManager({});
    Recorder events(*manager);

    manager->Update("SKU1");
    EXPECT_EQ(manager->Count(), 0u);
    EXPECT_EQ(events.listChanges, 1);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_THROW(manager->GetProduct("SKU1"), std::out_of_range);
}

TEST_F(UpdateManagerTest, UnreachableServerIsAskedOnceForAllProducts)
{
    // The server is destroyed when the lambda returns, so its port is free and refuses
    // connections.
    const std::uint16_t closedPort = []
    {
        HttpTestServer closed;
        return closed.Port();
    }();
    UpdateManager manager("", "127.0.0.1:" + std::to_string(closedPort));
    manager.SetAdditionalProducts({"A", "B", "C"});
    LogCapture log({{"update_manager", ELogLevel::Info}, {"web", ELogLevel::Error}});

    // A full update of three products makes one request; after the first failed connection the
    // other products are marked unknown without being asked.
    manager.Update();
    ASSERT_EQ(manager.Count(), 3u);
    for (const char* sku : {"A", "B", "C"})
        EXPECT_EQ(StatusOf(manager, sku), Unknown) << sku;

    const std::vector<std::string> web = log.Messages("web");
    EXPECT_EQ(web.size(), 1u) << "one request only";
    const std::vector<std::string> messages = log.Messages("update_manager");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), " Could not connect to resources server."), 1);
}

TEST_F(UpdateManagerTest, ResourcesHostIsPlainOrVerifiedHttps)
{
    const Kovalen::Test::TestCertificate certificate;
    const Kovalen::Test::TestCertificate otherName({"DNS:other.example"});
    HttpTestServer secure(&certificate);
    HttpTestServer misnamed(&otherName);
    const ProductDocument document = Publish("SKU1", InstallerBytes(100));
    secure.Serve(DocumentPath("SKU1"), document.Json());
    misnamed.Serve(DocumentPath("SKU1"), document.Json());
    const std::string securePort = std::to_string(secure.Port());

    struct Case
    {
        const char* name;
        std::string host;    // UPDATER_RESOURCES_HOST's forms
        std::string trusted; // certificate file; empty: the system's store
        bool served;
    };
    const Case cases[] = {
        {"host:port", Host(), "", true},
        {"http://", "http://" + Host(), "", true},
        {"https://", "https://localhost:" + securePort, certificate.CertificateFile().string(), true},
        {"https:// by address", "https://127.0.0.1:" + securePort, certificate.CertificateFile().string(),
         true},
        {"untrusted chain", "https://localhost:" + securePort, "", false},
        {"another name", "https://127.0.0.1:" + std::to_string(misnamed.Port()),
         otherName.CertificateFile().string(), false},
    };
    for (const Case& c : cases)
    {
        HttpClient::SetTrustedCertificates(c.trusted);
        UpdateManager manager("", c.host);
        manager.SetAdditionalProducts({"SKU1"});
        LogCapture log({{"update_manager", ELogLevel::Error}});
        manager.Update("SKU1");
        EXPECT_EQ(StatusOf(manager, "SKU1"), c.served ? UpdateNeeded : Unknown) << c.name;
        EXPECT_EQ(log.Contains(" Could not connect to resources server."), !c.served) << c.name;
    }
    // Clears the trusted file so the tests that follow use the system's store again.
    HttpClient::SetTrustedCertificates({});
    // A server that failed the check never saw the request.
    EXPECT_TRUE(misnamed.Requests().empty());
    // Only the two https cases that passed the check reached the secure server; the untrusted
    // chain failed before any request.
    EXPECT_EQ(secure.Requests().size(), 2u);
}

// Each answer fails its own way: a body that is not JSON, an envelope without usable resource
// data, a document for another SKU, a SKU with a bad percent escape, and a SKU with no document
// served. Each leaves its product unknown and not_installed, while GOOD is still served.
TEST_F(UpdateManagerTest, BadAnswersLeaveTheProductUnknownAndTheOthersServed)
{
    Publish("GOOD", InstallerBytes(100));
    server.Serve(DocumentPath("NOTJSON"), "this is not json");
    server.Serve(DocumentPath("ENVELOPE"),
                 "{\"total\": 2, \"resources\": [{\"product_sku\": \"ENVELOPE\"}]}");
    ProductDocument other;
    other.sku = "ANOTHER";
    other.permalink = server.Url("/files/x.dmg");
    server.Serve(DocumentPath("FOREIGN"), other.Json());
    auto manager = MakeManager({"NOTJSON", "ENVELOPE", "FOREIGN", "GOOD", "bad%zzsku", "MISSING"});
    LogCapture log({{"update_manager", ELogLevel::Info}});

    manager->Update();
    ASSERT_EQ(manager->Count(), 6u);
    for (const char* sku : {"NOTJSON", "ENVELOPE", "FOREIGN", "bad%zzsku", "MISSING"})
    {
        EXPECT_EQ(StatusOf(*manager, sku), Unknown) << sku;
        EXPECT_EQ(manager->GetProduct(sku).description.localVersion, "not_installed");
    }
    EXPECT_EQ(StatusOf(*manager, "GOOD"), UpdateNeeded);

    const std::string invalid = ": invalid response (no response or invalid json format";
    EXPECT_TRUE(log.Contains(" Could not get product information for NOTJSON" + invalid));
    EXPECT_TRUE(log.Contains(" Could not get product information for MISSING" + invalid));
    EXPECT_TRUE(log.Contains(" Could not get product information for bad%zzsku" + invalid));
    EXPECT_TRUE(log.Contains(" Could not get product information for ENVELOPE: invalid resource data"));
    EXPECT_TRUE(log.Contains(" Could not get product information for FOREIGN: invalid description data"));
}

TEST_F(UpdateManagerTest, OfflineModeAsksNothing)
{
    Publish("SKU1", InstallerBytes(100));
    auto manager = MakeManager({"SKU1"});
    // With online mode off, Update makes no request and the product stays unknown.
    manager->SetOnlineMode(false);

    manager->Update("SKU1");
    EXPECT_EQ(StatusOf(*manager, "SKU1"), Unknown);
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(UpdateManagerTest, UnsupportedOsAppliesOnlyToUpdateNeeded)
{
    ProductDocument document;
    document.sku = "OLD";
    document.permalink = server.Url("/files/Old.dmg");
    // A maximum platform version that the running system is expected to exceed, which the manager
    // reports as OS not supported.
    document.platformMax = "0.1";
    server.Serve(DocumentPath("OLD"), document.Json());
    auto manager = MakeManager({"OLD"});

    manager->Update("OLD");
    EXPECT_EQ(StatusOf(*manager, "OLD"), OsNotSupported);

    // ProcessState does not move the product out of OS not supported.
    manager->ProcessState();
    EXPECT_EQ(StatusOf(*manager, "OLD"), OsNotSupported);

    // A partial download keeps its state whatever the OS.
    WriteFile(Downloads() / "Old.dmg", "part");
    manager->Update("OLD");
    EXPECT_EQ(StatusOf(*manager, "OLD"), DownloadPaused);
}

// A 70001-byte partial file makes the product paused with its starting position at 70001; resuming
// asks only for the rest, with a Range of bytes=70001- on the last request.
TEST_F(UpdateManagerTest, PausedDownloadResumesFromThePartialFile)
{
    const std::string installer = InstallerBytes(200000);
    Publish("SKU1", installer);
    WriteFile(Downloads() / "Product.dmg", installer.substr(0, 70001));
    auto manager = MakeManager({"SKU1"});

    manager->Update("SKU1");
    EXPECT_EQ(StatusOf(*manager, "SKU1"), DownloadPaused);
    EXPECT_EQ(manager->GetProduct("SKU1").installer.GetStartingPosition(), 70001);

    ASSERT_TRUE(manager->LaunchDownload("SKU1", false));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == InstallerAvailable; }));
    EXPECT_EQ(ReadFile(Downloads() / "Product.dmg"), installer);
    EXPECT_EQ(server.Requests().back().range, "bytes=70001-");
}

// The stale file and a confirm file with the wrong size do not matter to a forced launch: it sends
// no Range header and rewrites the whole installer.
TEST_F(UpdateManagerTest, ForcedLaunchRestartsFromZero)
{
    const std::string installer = InstallerBytes(100000);
    Publish("SKU1", installer);
    WriteFile(Downloads() / "Product.dmg", "stale bytes that are not the installer");
    WriteFile(Downloads() / "Product.dmg.confirm", "{\"size\": \"5\"}");
    auto manager = MakeManager({"SKU1"});
    manager->Update("SKU1");

    ASSERT_TRUE(manager->LaunchDownload("SKU1", true));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == InstallerAvailable; }));
    EXPECT_EQ(ReadFile(Downloads() / "Product.dmg"), installer);
    EXPECT_EQ(server.Requests().back().range, "");
}

// Runs twice: once with a 404 and once with complete bytes that fail the checksum. Both end in
// download error, and after the real installer is served again, a non-forced launch starts at byte
// 0 and completes.
TEST_F(UpdateManagerTest, DownloadErrorThenRelaunchStartsOver)
{
    const std::string installer = InstallerBytes(50000);
    HttpTestServer::Resource missing;
    missing.status = 404;
    missing.body = "gone";
    HttpTestServer::Resource wrongBytes;
    wrongBytes.body = InstallerBytes(50000, 'q'); // whole, but not the installer: the checksum fails
    const std::pair<const char*, HttpTestServer::Resource> failures[] = {{"not found", missing},
                                                                         {"wrong bytes", wrongBytes}};
    for (const auto& [name, failure] : failures)
    {
        fs::remove(Downloads() / "Product.dmg");
        Publish("SKU1", installer);
        server.Serve("/files/Product.dmg", failure);
        auto manager = MakeManager({"SKU1"});
        Recorder events(*manager);
        manager->Update("SKU1");

        ASSERT_TRUE(manager->LaunchDownload("SKU1", false)) << name;
        ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == DownloadError; })) << name;
        EXPECT_EQ(events.changes.back(), "SKU1:download error") << name;

        server.Serve("/files/Product.dmg", installer);
        ASSERT_TRUE(manager->LaunchDownload("SKU1", false)) << name;
        ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") != DownloadInProgress; })) << name;
        EXPECT_EQ(StatusOf(*manager, "SKU1"), InstallerAvailable) << name;
        EXPECT_EQ(server.Requests().back().range, "") << name << ": starts over at byte 0";
        EXPECT_EQ(ReadFile(Downloads() / "Product.dmg"), installer) << name;
    }
}

// While the product needs an update, a new permalink moves both the URL and the file. Once a
// partial file makes it paused, a newer permalink updates only the description, and the download
// keeps the URL and file it began with.
TEST_F(UpdateManagerTest, NewPermalinkSwitchesOnlyOutsideADownload)
{
    Publish("SKU1", InstallerBytes(1000));
    auto manager = MakeManager({"SKU1"});
    manager->Update("SKU1");
    ASSERT_EQ(StatusOf(*manager, "SKU1"), UpdateNeeded);

    // "update needed": URL and file follow the new installer.
    ProductDocument next = Publish("SKU1", InstallerBytes(1000, 'b'), "Product-2.dmg");
    manager->Update("SKU1");
    EXPECT_EQ(manager->GetProduct("SKU1").installer.GetDownloadURL(), next.permalink);
    EXPECT_EQ(manager->GetProduct("SKU1").installer.GetFile(), Downloads() / "Product-2.dmg");

    // "download paused": both are kept.
    WriteFile(Downloads() / "Product-2.dmg", "part");
    manager->Update("SKU1");
    ASSERT_EQ(StatusOf(*manager, "SKU1"), DownloadPaused);
    const ProductDocument third = Publish("SKU1", InstallerBytes(1000, 'c'), "Product-3.dmg");
    manager->Update("SKU1");
    EXPECT_EQ(manager->GetProduct("SKU1").description.permalink, third.permalink);
    EXPECT_EQ(manager->GetProduct("SKU1").installer.GetDownloadURL(), next.permalink);
    EXPECT_EQ(manager->GetProduct("SKU1").installer.GetFile(), Downloads() / "Product-2.dmg");
}

TEST_F(UpdateManagerTest, PermalinkAnnouncedDuringADownloadIsTakenAfterIt)
{
    const std::string installer = InstallerBytes(64 * 1024);
    Publish("SKU1", installer);
    ServeSlowly("/files/Product.dmg", installer, std::chrono::milliseconds(20));
    auto manager = MakeManager({"SKU1"});
    manager->Update("SKU1");
    ASSERT_TRUE(manager->LaunchDownload("SKU1", false));

    // Publish served the installer fast, so it is made slow again, or the running download could
    // finish before Update is called.
    const ProductDocument next = Publish("SKU1", InstallerBytes(1000, 'n'), "Product-next.dmg");
    ServeSlowly("/files/Product.dmg", installer, std::chrono::milliseconds(20)); // Publish served it fast
    manager->Update("SKU1");
    EXPECT_EQ(manager->GetProduct("SKU1").installer.GetFile(), Downloads() / "Product.dmg");

    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") != DownloadInProgress; }));
    // The completed download was confirmed, then the manager moved on to the announced installer.
    EXPECT_TRUE(fs::exists(Downloads() / "Product.dmg.confirm"));
    EXPECT_EQ(manager->GetProduct("SKU1").installer.GetDownloadURL(), next.permalink);
    EXPECT_EQ(manager->GetProduct("SKU1").installer.GetFile(), Downloads() / "Product-next.dmg");
    // The new installer's file does not exist yet, so once the completed download has been
    // confirmed the product returns to update needed.
    EXPECT_EQ(StatusOf(*manager, "SKU1"), UpdateNeeded);
}

// Updating one SKU never removes a product, even one that is no longer additional; only the full
// update drops B, and GetProduct then throws.
TEST_F(UpdateManagerTest, FullUpdateDropsVanishedProductsButSingleUpdateNever)
{
    Publish("A", InstallerBytes(100), "A.dmg");
    Publish("B", InstallerBytes(100), "B.dmg");
    auto manager = MakeManager({"A", "B"});
    manager->Update();
    ASSERT_EQ(manager->Count(), 2u);
    EXPECT_EQ(manager->Product(0).description.sku, "A");
    EXPECT_EQ(manager->Product(1).description.sku, "B");

    manager->SetAdditionalProducts({"A"});
    manager->Update("A");
    EXPECT_EQ(manager->Count(), 2u);
    manager->Update("B");
    EXPECT_EQ(manager->Count(), 2u);

    manager->Update();
    ASSERT_EQ(manager->Count(), 1u);
    EXPECT_THROW(manager->GetProduct("B"), std::out_of_range);
}

// An unchanged answer produces no product event, but the list event is still sent once per Update.
TEST_F(UpdateManagerTest, SecondUpdateWithSameAnswerSendsOnlyTheListEvent)
{
    Publish("SKU1", InstallerBytes(100));
    auto manager = MakeManager({"SKU1"});
    Recorder events(*manager);
    manager->Update("SKU1");
    events.Clear();

    manager->Update("SKU1");
    EXPECT_TRUE(events.changes.empty());
    EXPECT_EQ(events.listChanges, 1);
}

TEST_F(UpdateManagerTest, CancelDeletesFileAndConfirmFile)
{
    const std::string installer = InstallerBytes(20000);
    Publish("SKU1", installer);
    auto manager = MakeManager({"SKU1"});
    manager->Update("SKU1");
    // With no file yet, cancelling succeeds; for a SKU not in the list it fails.
    EXPECT_TRUE(manager->CancelDownload("SKU1")) << "nothing to delete is no error";

    ASSERT_TRUE(manager->LaunchDownload("SKU1", false));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == InstallerAvailable; }));
    ASSERT_TRUE(fs::exists(Downloads() / "Product.dmg.confirm"));

    // Cancelling a finished download deletes the installer and its confirm file and sets the
    // product back to update needed.
    EXPECT_TRUE(manager->CancelDownload("SKU1"));
    EXPECT_FALSE(fs::exists(Downloads() / "Product.dmg"));
    EXPECT_FALSE(fs::exists(Downloads() / "Product.dmg.confirm"));
    EXPECT_EQ(StatusOf(*manager, "SKU1"), UpdateNeeded);
    EXPECT_FALSE(manager->CancelDownload("UNKNOWN"));
}

// Each product has its own download worker, and its jobs run one after another. A slow job of 8
// pieces at 100 ms each keeps the worker busy, so the product's own launch waits in the queue and
// IsDownloading stays false until its transfer starts.
TEST_F(UpdateManagerTest, IsDownloadingOnlyWhileTheJobTransfers)
{
    const std::string installer = InstallerBytes(64 * 1024);
    Publish("SKU1", installer);
    ServeSlowly("/files/Slow.dmg", InstallerBytes(64 * 1024, 's'), std::chrono::milliseconds(100));
    ServeSlowly("/files/Product.dmg", installer, std::chrono::milliseconds(30));
    auto manager = MakeManager({"SKU1"});
    manager->Update("SKU1");
    EXPECT_FALSE(manager->IsDownloading("SKU1"));

    // Another job keeps the product's worker busy, so the launched one waits in the queue.
    DownloaderBackgrounder& downloader = *manager->GetProduct("SKU1").downloader;
    DownloaderBackgrounder::Data other;
    other.url = server.Url("/files/Slow.dmg");
    other.file = mHomeDir.Path() / "Slow.dmg";
    downloader.StartDownload(other);
    ASSERT_TRUE(Pump(*manager, [&] { return downloader.mDownloadState.load() == kDownloadRunning; }));

    ASSERT_TRUE(manager->LaunchDownload("SKU1", false));
    EXPECT_FALSE(manager->IsDownloading("SKU1")) << "queued";
    ASSERT_TRUE(Pump(*manager, [&] { return manager->IsDownloading("SKU1"); }));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == InstallerAvailable; }));
    EXPECT_FALSE(manager->IsDownloading("SKU1"));
    EXPECT_FALSE(manager->IsDownloading("UNKNOWN"));
    EXPECT_EQ(ReadFile(Downloads() / "Product.dmg"), installer);
}

TEST_F(UpdateManagerTest, StopPausesAndTheNextLaunchResumes)
{
    const std::string installer = InstallerBytes(128 * 1024);
    Publish("SKU1", installer);
    ServeSlowly("/files/Product.dmg", installer, std::chrono::milliseconds(20));
    auto manager = MakeManager({"SKU1"});
    manager->Update("SKU1");
    ASSERT_TRUE(manager->LaunchDownload("SKU1", false));
    // A stop takes effect at once, so the test waits for bytes to keep.
    const fs::path file = Downloads() / "Product.dmg";
    // A stop takes effect at once, so the test first waits until some bytes are on disk; otherwise
    // the paused file could be empty.
    ASSERT_TRUE(Pump(*manager, [&] { return fs::exists(file) && fs::file_size(file) > 0; }));

    EXPECT_TRUE(manager->StopDownload("SKU1", true));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == DownloadPaused; }));
    const auto partial = static_cast<std::int64_t>(fs::file_size(Downloads() / "Product.dmg"));
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, static_cast<std::int64_t>(installer.size()));

    // Serves fast for the resume, which must ask for exactly the bytes after the partial file.
    server.Serve("/files/Product.dmg", installer);
    ASSERT_TRUE(manager->LaunchDownload("SKU1", false));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == InstallerAvailable; }));
    EXPECT_EQ(ReadFile(Downloads() / "Product.dmg"), installer);
    EXPECT_EQ(server.Requests().back().range, "bytes=" + std::to_string(partial) + "-");
    EXPECT_FALSE(manager->StopDownload("UNKNOWN", false));
}

TEST_F(UpdateManagerTest, CommandsInTheWrongStateAreRefused)
{
    ProductDocument current;
    current.sku = "CUR";
    current.permalink = server.Url("/files/Cur.dmg");
    current.version = "1.0";
    server.Serve(DocumentPath("CUR"), current.Json());
    auto manager = std::make_unique<UpdateManager>("", Host());
    LogCapture log({{"update_manager", ELogLevel::Info}});
    manager->Create("CUR", "1.0.0.0");
    ASSERT_EQ(StatusOf(*manager, "CUR"), UpToDate);

    EXPECT_FALSE(manager->LaunchDownload("CUR", false));
    EXPECT_FALSE(manager->LaunchInstall("CUR", true));
    EXPECT_FALSE(manager->LaunchDownload("NOPE", false));
    EXPECT_FALSE(manager->LaunchInstall("NOPE", true));
    EXPECT_EQ(StatusOf(*manager, "CUR"), UpToDate);

    EXPECT_TRUE(log.Contains(" Attempt to launch download for Product (CUR) but status is up-to-date"));
    EXPECT_TRUE(
        log.Contains("Attempt to launch installer for Product (CUR) but installer is not available."));
    EXPECT_TRUE(log.Contains("Could not find product info for NOPE while launching download"));
    EXPECT_TRUE(log.Contains("Could not find product info for NOPE while launching install"));
}

// Publish's document is re-served with version 1.0, so a local 1.0 is up to date; a forced launch
// downloads anyway.
TEST_F(UpdateManagerTest, ForcedLaunchDownloadsEvenWhenUpToDate)
{
    const std::string installer = InstallerBytes(3000);
    ProductDocument current = Publish("CUR", installer);
    current.version = "1.0";
    server.Serve(DocumentPath("CUR"), current.Json());
    UpdateManager manager("", Host());
    manager.Create("CUR", "1.0");
    ASSERT_EQ(StatusOf(manager, "CUR"), UpToDate);

    ASSERT_TRUE(manager.LaunchDownload("CUR", true));
    ASSERT_TRUE(Pump(manager, [&] { return StatusOf(manager, "CUR") != DownloadInProgress; }));
    EXPECT_EQ(ReadFile(Downloads() / "Product.dmg"), installer);
}

TEST_F(UpdateManagerTest, LaunchAllStartsWhatCanStart)
{
    Publish("A", InstallerBytes(2000), "A.dmg");
    Publish("B", InstallerBytes(2000, 'b'), "B.dmg");
    auto manager = MakeManager({"A", "B"});
    manager->Update();
    // Launching without a SKU starts every product that can download. Once all are available, a
    // second call moves them on to installer start instead.
    manager->LaunchDownload();
    EXPECT_EQ(StatusOf(*manager, "A"), DownloadInProgress);
    EXPECT_EQ(StatusOf(*manager, "B"), DownloadInProgress);
    ASSERT_TRUE(Pump(*manager,
                     [&] {
                         return StatusOf(*manager, "A") == InstallerAvailable &&
                                StatusOf(*manager, "B") == InstallerAvailable;
                     }));

    manager->LaunchDownload();
    EXPECT_EQ(StatusOf(*manager, "A"), InstallerStart);
    EXPECT_EQ(StatusOf(*manager, "B"), InstallerStart);
}

// Only the last segment of the URL's path names the file, and it must end in .dmg or .pkg in any
// case. The host, query or fragment never supply the name, and ., .. or an empty segment name
// nothing.
TEST_F(UpdateManagerTest, DownloadFileNamesAndTheUrlsThatNameNone)
{
    UpdateManager manager("", Host());
    const fs::path downloads = mHomeDir.Path() / "Downloads";
    // The name is the last segment of the path: a query or a fragment (signed links carry both)
    // plays no part in it, whatever it ends with.
    const std::pair<std::string, std::string> named[] = {
        {"server/Plain.dmg", "Plain.dmg"},
        {"http://h/a/B.PKG", "B.PKG"},
        {"http://h/files/X.dmg?v=2", "X.dmg"},
        {"https://cdn.example/rel/Product-2.0.dmg?Expires=1700000000&Signature=a%2Fb~c&Key-Pair-Id=K",
         "Product-2.0.dmg"},
        {"http://h/x.dmg#", "x.dmg"},
        {"http://h/x.Pkg#section?q=1", "x.Pkg"},
        {"http://u:p@h:81/y.dmg?a=/b/c.zip", "y.dmg"},
    };
    for (const auto& [url, name] : named)
        EXPECT_EQ(manager.GetOutputFileFromUrl(url), downloads / name) << url;
    // Only installers: any other ending, or a name that only the query, the fragment or the host
    // gives, names some other file.
    for (const char* url :
         {"http://h/files/", "http://h/files/.", "http://h/files/..", "", "http://h/Thesis.pdf",
          "http://h/.dmg/x", "http://h/Product.zip?file=x.dmg#Product.pkg", "http://h/files/?x.dmg",
          "http://h/files/#Product.pkg", "http://Setup.dmg", "Plain.dmg", "http://Setup.dmg?a=b.pkg"})
        EXPECT_TRUE(manager.GetOutputFileFromUrl(url).empty()) << url;

    // The scoped variable puts HOME back at the end; the unsetenv that follows removes it for now,
    // and the path then keeps a literal ~/Downloads.
    Kovalen::Test::ScopedEnvironmentVariable noHome("HOME", "");
    ::unsetenv("HOME");
    EXPECT_EQ(manager.GetOutputFileFromUrl("http://h/X.dmg").string(), "~/Downloads/X.dmg");
}

// A permalink that ends in a folder gives download error at Update time. Both launches are
// refused, cancelling succeeds but leaves the error, and the Downloads folder and its contents
// stay untouched.
TEST_F(UpdateManagerTest, UrlWithoutFileNameFailsWithoutTouchingTheFolder)
{
    ProductDocument document;
    document.sku = "DIR";
    document.permalink = server.Url("/files/");
    server.Serve(DocumentPath("DIR"), document.Json());
    WriteFile(Downloads() / "keep.txt", "user data");
    auto manager = MakeManager({"DIR"});
    LogCapture log({{"update_manager", ELogLevel::Info}});

    manager->Update("DIR");
    EXPECT_EQ(StatusOf(*manager, "DIR"), DownloadError);
    EXPECT_FALSE(manager->LaunchDownload("DIR", false));
    EXPECT_FALSE(manager->LaunchDownload("DIR", true));
    EXPECT_TRUE(manager->CancelDownload("DIR"));
    EXPECT_EQ(StatusOf(*manager, "DIR"), DownloadError);

    EXPECT_EQ(ReadFile(Downloads() / "keep.txt"), "user data");
    EXPECT_TRUE(fs::is_directory(Downloads()));
    const std::vector<std::string> messages = log.Messages("update_manager");
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        " No download file for Product (DIR): the URL names no file: " + document.permalink),
              messages.end());
}

// A folder at the confirm file's path makes the write fail after a complete download, which ends
// in download error. Once the folder is gone, Update sees an installer without a confirm file,
// calls it paused, and a resume completes it.
TEST_F(UpdateManagerTest, UnwritableConfirmFileLeavesAStateThatUpdateRecovers)
{
    const std::string installer = InstallerBytes(4000);
    Publish("SKU1", installer);
    // A folder where the confirm file belongs makes writing it fail, even for root.
    fs::create_directories(Downloads() / "Product.dmg.confirm" / "blocker");
    auto manager = MakeManager({"SKU1"});
    LogCapture log({{"update_manager", ELogLevel::Error}});
    manager->Update("SKU1");

    ASSERT_TRUE(manager->LaunchDownload("SKU1", false));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") != DownloadInProgress; }));
    EXPECT_EQ(StatusOf(*manager, "SKU1"), DownloadError);
    EXPECT_FALSE(log.Messages("update_manager").empty());

    fs::remove_all(Downloads() / "Product.dmg.confirm");
    manager->Update("SKU1");
    EXPECT_EQ(StatusOf(*manager, "SKU1"), DownloadPaused);
    ASSERT_TRUE(manager->LaunchDownload("SKU1", false));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == InstallerAvailable; }));
    EXPECT_EQ(ReadFile(Downloads() / "Product.dmg"), installer);
}

// At Info level Update builds none of the computed-data block. At Debug level LogData prints each
// field of the product in a fixed layout, including URL, SKU, versions, file and status.
TEST_F(UpdateManagerTest, LogDataIsBuiltOnlyAtDebug)
{
    Publish("SKU1", InstallerBytes(100));
    auto manager = MakeManager({"SKU1"});
    {
        LogCapture log({{"update_manager", ELogLevel::Info}});
        manager->Update("SKU1");
        for (const std::string& message : log.Messages())
            EXPECT_EQ(message.find("Local computed data"), std::string::npos);
    }
    LogCapture log({{"update_manager", ELogLevel::Debug}});
    manager->LogData();
    const std::string output = log.Stop();
    EXPECT_NE(output.find("|   Local computed data:\n"), std::string::npos);
    EXPECT_NE(
        output.find("| Data for Product:\n  URL:            " + server.Url("/files/Product.dmg") +
                    "\n  SKU:            SKU1\n  Local version:  not_installed\n  Latest Version: 2.0.0\n"
                    "  Installer File: " +
                    (Downloads() / "Product.dmg").string() + "\n  Status:         update needed\n"),
        std::string::npos)
        << output;
}

// Copies of a model share one downloader through a shared pointer; the worker is freed only when
// the last copy lets go, as the weak pointer shows.
TEST_F(UpdateManagerTest, CopiesOfAModelShareTheDownloader)
{
    ProductDescription description;
    description.name = "Shared";
    ProductModel first(description);
    ProductModel second;
    second = first;
    EXPECT_EQ(first.downloader, second.downloader);
    std::weak_ptr<DownloaderBackgrounder> worker = first.downloader;
    first = ProductModel();
    EXPECT_FALSE(worker.expired());
    second = ProductModel();
    EXPECT_TRUE(worker.expired());
}

TEST_F(UpdateManagerTest, FullUpdateMergesInstalledAndAdditionalProducts)
{
    TempDir apps;
    Kovalen::Test::BundleBuilder(apps / "Installed.app").Version("1.5.0").Write();
    Kovalen::Test::BundleBuilder(apps / "Both.app").Version("2.0.0").Write();
    // The scanner lists three bundles, but Gone.app is never written, so GONE is not found and,
    // not being additional, is not asked either: three requests in all.
    WriteFile(apps / "scanner.json", R"({"scanner": [)"
                                     R"({"name": "Installed", "sku": "INST", "rules": [{"file": ")" +
                                         (apps / "Installed.app").string() +
                                         R"("}]},)"
                                         R"({"name": "Both", "sku": "BOTH", "rules": [{"file": ")" +
                                         (apps / "Both.app").string() +
                                         R"("}]},)"
                                         R"({"name": "Gone", "sku": "GONE", "rules": [{"file": ")" +
                                         (apps / "Gone.app").string() + R"("}]}]})");
    Publish("INST", InstallerBytes(100), "Inst.dmg");
    Publish("BOTH", InstallerBytes(100), "Both.dmg");
    Publish("ADD", InstallerBytes(100), "Add.dmg");
    Publish("GONE", InstallerBytes(100), "Gone.dmg");
    UpdateManager manager((apps / "scanner.json").string(), Host());
    manager.SetAdditionalProducts({"ADD", "BOTH"});

    manager.Update();
    ASSERT_EQ(manager.Count(), 3u);
    EXPECT_EQ(manager.GetProduct("INST").description.localVersion, "1.5.0");
    EXPECT_EQ(StatusOf(manager, "INST"), UpdateNeeded);
    // BOTH is both installed and additional; its installed version 2.0.0 matches the served one,
    // so it is up to date.
    EXPECT_EQ(manager.GetProduct("BOTH").description.localVersion, "2.0.0") << "found installed wins";
    EXPECT_EQ(StatusOf(manager, "BOTH"), UpToDate);
    EXPECT_EQ(manager.GetProduct("ADD").description.localVersion, "not_installed");
    EXPECT_EQ(StatusOf(manager, "ADD"), UpdateNeeded);
    EXPECT_THROW(manager.GetProduct("GONE"), std::out_of_range);
    EXPECT_EQ(server.Requests().size(), 3u);

    // Uninstalled and not additional: dropped by the next full update.
    fs::remove_all(apps / "Installed.app");
    manager.Update();
    EXPECT_EQ(manager.Count(), 2u);
    EXPECT_THROW(manager.GetProduct("INST"), std::out_of_range);
}

// While the install thread holds the product's installer, a full update keeps the product even
// though nothing reports it any more. After the gate refuses the authorisation, the installation
// ends with status error, is taken back, and the next full update drops the product.
TEST_F(UpdateManagerTest, ProductStaysUntilItsInstallerIsTakenBack)
{
    Publish("SKU1", InstallerBytes(5000), "Product.pkg");
    auto manager = MakeManager({"SKU1"});
    Recorder events(*manager);
    AuthorisationGate gate;
    LogCapture log({{"update_manager", ELogLevel::Info}});
    StartHeldInstallation(*manager, gate, "SKU1");

    // No longer reported while the install thread works on the product's installer.
    manager->SetAdditionalProducts({});
    manager->Update();
    ASSERT_EQ(manager->Count(), 1u);
    EXPECT_EQ(StatusOf(*manager, "SKU1"), InstallInProgress);

    gate.Release();
    ASSERT_TRUE(PumpUntilTakenBack(*manager, events));
    manager->Update();
    EXPECT_EQ(manager->Count(), 0u);

    const std::vector<std::string> messages = log.Messages("update_manager");
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Installation of Product" + (Downloads() / "Product.pkg").string() +
                             " complete with status error"),
              1);
    // The product was still listed when its installer was taken back, so no unmatched-installer
    // line is logged.
    EXPECT_FALSE(AnyStartsWith(messages, " Could not find product information for "));
}

// From the silent launch on, nothing changes the product. Neither in installer start nor in
// install in progress do updates, a new permalink, launches or cancels alter its status, URL or
// file, or touch the installer on disk.
TEST_F(UpdateManagerTest, NothingChangesAScheduledInstallation)
{
    const std::string installer = InstallerBytes(5000);
    const ProductDocument first = Publish("SKU1", installer, "Product.pkg");
    auto manager = MakeManager({"SKU1"});
    Recorder events(*manager);
    AuthorisationGate gate;
    LogCapture log({{"update_manager", ELogLevel::Info}});

    // Requested, not yet handed over.
    manager->Update("SKU1");
    ASSERT_TRUE(manager->LaunchDownload("SKU1", false));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == InstallerAvailable; }));
    ASSERT_TRUE(manager->LaunchInstall("SKU1", true));
    manager->Update("SKU1");
    EXPECT_EQ(StatusOf(*manager, "SKU1"), InstallerStart);
    EXPECT_FALSE(manager->LaunchDownload("SKU1", true));
    EXPECT_FALSE(manager->CancelDownload("SKU1"));
    EXPECT_TRUE(fs::exists(Downloads() / "Product.pkg"));

    // Handed over and running.
    manager->ProcessState();
    ASSERT_EQ(StatusOf(*manager, "SKU1"), InstallInProgress);
    ASSERT_TRUE(gate.WaitForRuns(1));
    const ProductDocument next = Publish("SKU1", InstallerBytes(5000, 'n'), "Product-2.pkg");
    for (int pass = 0; pass < 3; ++pass)
    {
        manager->Update("SKU1");
        manager->ProcessState();
        EXPECT_FALSE(manager->LaunchInstall("SKU1", true));
        EXPECT_FALSE(manager->LaunchDownload("SKU1", false));
        EXPECT_FALSE(manager->LaunchDownload("SKU1", true));
        EXPECT_FALSE(manager->CancelDownload("SKU1"));
        manager->LaunchDownload();
        ASSERT_EQ(StatusOf(*manager, "SKU1"), InstallInProgress);
    }
    EXPECT_EQ(manager->GetProduct("SKU1").installer.GetDownloadURL(), first.permalink);
    EXPECT_EQ(manager->GetProduct("SKU1").installer.GetFile(), Downloads() / "Product.pkg");
    EXPECT_EQ(ReadFile(Downloads() / "Product.pkg"), installer);

    gate.Release();
    ASSERT_TRUE(PumpUntilTakenBack(*manager, events));
    // Three passes of launches and only one authorisation run: the installation was never started
    // twice.
    EXPECT_EQ(gate.Runs(), 1) << "installed once";
    // Taken back, the product moves on to the installer announced meanwhile.
    EXPECT_EQ(manager->GetProduct("SKU1").installer.GetDownloadURL(), next.permalink);
    EXPECT_EQ(StatusOf(*manager, "SKU1"), UpdateNeeded);
    EXPECT_TRUE(
        log.Contains(" Attempt to launch download for Product (SKU1) but status is install in progress"));
}

TEST_F(UpdateManagerTest, DownloadFileMustBeAnInstallerOfItsOwn)
{
    struct Case
    {
        std::string path;   // of the installer on the server
        std::string reason; // of the refusal; empty: accepted
    };
    const Case cases[] = {
        {"/files/", "the URL names no file"},
        {"/files/Thesis.pdf", "the URL names no installer file (.dmg or .pkg)"},
        {"/files/Setup.dmg.txt", "the URL names no installer file (.dmg or .pkg)"},
        {"/files/Product.zip?file=x.dmg#Product.pkg", "the URL names no installer file (.dmg or .pkg)"},
        {"/files/Setup.DMG", ""},
        {"/files/Setup.Pkg", ""},
        {"/files/Setup.dmg?Expires=1&Signature=abc", ""},
    };
    for (const Case& c : cases)
    {
        // The expected file name is the path without query or fragment, cut after the last slash;
        // for /files/ it is empty and no file is pre-written.
        const std::string path = c.path.substr(0, c.path.find_first_of("?#"));
        const std::string name = path.substr(path.rfind('/') + 1);
        // A user file with the candidate name shows whether a refused URL ever touches it.
        if (!name.empty())
            WriteFile(Downloads() / name, "user data");
        WriteFile(Downloads() / "keep.txt", "user data");
        ProductDocument document;
        document.sku = "P";
        document.permalink = server.Url(c.path);
        server.Serve(DocumentPath("P"), document.Json());
        server.Serve(path, InstallerBytes(1000));
        auto manager = MakeManager({"P"});
        LogCapture log({{"update_manager", ELogLevel::Info}});

        manager->Update("P");
        if (c.reason.empty())
        {
            EXPECT_EQ(manager->GetProduct("P").installer.GetFile(), Downloads() / name) << c.path;
            // The pre-written user file sits where the download would go, so an accepted URL
            // reports it as a partial download.
            EXPECT_EQ(StatusOf(*manager, "P"), DownloadPaused)
                << c.path << ": a file of that name counts as a partial download";
            fs::remove(Downloads() / name);
            continue;
        }
        EXPECT_EQ(StatusOf(*manager, "P"), DownloadError) << c.path;
        EXPECT_FALSE(manager->LaunchDownload("P", false)) << c.path;
        EXPECT_FALSE(manager->LaunchDownload("P", true)) << c.path;
        manager->LaunchDownload();
        EXPECT_TRUE(manager->CancelDownload("P")) << c.path;
        EXPECT_EQ(StatusOf(*manager, "P"), DownloadError) << c.path;
        // The manager is destroyed before the files are checked, so its teardown must leave them
        // alone too.
        manager.reset();

        if (!name.empty())
        {
            EXPECT_EQ(ReadFile(Downloads() / name), "user data") << c.path;
        }
        EXPECT_EQ(ReadFile(Downloads() / "keep.txt"), "user data") << c.path;
        // The permalink in the log is passed through MaskCredentials, as the manager logs it.
        EXPECT_TRUE(log.Contains(" No download file for Product (P): " + c.reason + ": " +
                                 HttpClient::MaskCredentials(document.permalink)))
            << c.path;
        if (!name.empty())
            fs::remove(Downloads() / name);
    }
}

// Both products' installers end in Setup.dmg. The first product in the list, A, takes the file; B
// is refused with download error, and cancelling B does not delete A's downloaded file.
TEST_F(UpdateManagerTest, TwoProductsNeverShareADownloadFile)
{
    const std::string a = InstallerBytes(3000, 'a');
    const std::string b = InstallerBytes(3000, 'b');
    for (const auto& [sku, bytes] : {std::make_pair("A", a), std::make_pair("B", b)})
    {
        ProductDocument document;
        document.sku = sku;
        document.permalink = server.Url("/" + std::string(sku) + "/Setup.dmg");
        document.size = std::to_string(bytes.size());
        document.checksum = Md5(bytes);
        server.Serve("/" + std::string(sku) + "/Setup.dmg", bytes);
        server.Serve(DocumentPath(sku), document.Json());
    }
    auto manager = MakeManager({"A", "B"});
    LogCapture log({{"update_manager", ELogLevel::Info}});
    manager->Update();
    EXPECT_EQ(manager->GetProduct("A").installer.GetFile(), Downloads() / "Setup.dmg");
    EXPECT_EQ(StatusOf(*manager, "A"), UpdateNeeded);
    EXPECT_EQ(StatusOf(*manager, "B"), DownloadError);

    manager->LaunchDownload();
    EXPECT_FALSE(manager->LaunchDownload("B", true));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "A") == InstallerAvailable; }));
    EXPECT_EQ(ReadFile(Downloads() / "Setup.dmg"), a);
    EXPECT_TRUE(manager->CancelDownload("B"));
    manager->Update();
    EXPECT_EQ(StatusOf(*manager, "A"), InstallerAvailable) << "B's cancel left A's file alone";
    EXPECT_EQ(StatusOf(*manager, "B"), DownloadError);
    EXPECT_TRUE(log.Contains(" No download file for Product (B): the download file of A has the same name: " +
                             server.Url("/B/Setup.dmg")));
}

TEST_F(UpdateManagerTest, WholeCycleFromUpdateNeededToInstallComplete)
{
    // Installing needs root and squashfs tools for the disk image; without them the test is
    // skipped, not failed.
    UPDATER_SKIP_UNLESS_ROOT("installing needs a helper running as root (privileged connection)");
    const std::string missing = Kovalen::Test::SquashFsImage::MissingPrerequisite();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    Kovalen::Test::HelperTestServer helper(sandbox.IpcDir(), Kovalen::Test::HelperTestServer::Mode::Reply);
    const std::string image = ReadFile(sandbox.MakeImage("Product.dmg", {"Product.pkg"}));
    Publish("SKU1", image);
    auto manager = MakeManager({"SKU1"});
    Recorder events(*manager);
    LogCapture log({{"update_manager", ELogLevel::Info}});

    manager->Update("SKU1");
    ASSERT_EQ(StatusOf(*manager, "SKU1"), UpdateNeeded);
    ASSERT_TRUE(manager->LaunchDownload("SKU1", true));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == InstallerAvailable; }));
    ASSERT_TRUE(events.progress.back().complete);
    EXPECT_TRUE(fs::exists(Downloads() / "Product.dmg.confirm"));

    ASSERT_TRUE(manager->LaunchInstall("SKU1", true));
    EXPECT_EQ(StatusOf(*manager, "SKU1"), InstallerStart);
    manager->ProcessState();
    EXPECT_EQ(StatusOf(*manager, "SKU1"), InstallInProgress);
    InstallThread& installThread = *InstallThread::getInstance();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits up to 20 seconds for the install thread to finish and put the installer on its output.
    while (!installThread.HasOutputCommand() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(installThread.HasOutputCommand());

    // "install complete" is announced on every pass until the installer is taken back (the status
    // changed on the install thread, so no pass sees the change itself).
    for (int pass = 0; pass < 3; ++pass)
        manager->ProcessState();
    // Taking the installer back announces it once more, then rescans the product without an
    // event: its file is still there, so it is available again.
    manager->ProcessCompletedInstallers();
    EXPECT_EQ(StatusOf(*manager, "SKU1"), InstallerAvailable);
    // The four install-complete events are the three ProcessState passes plus the take-back; no
    // event marks the return to installer available.
    EXPECT_EQ(events.changes, (std::vector<std::string>{"SKU1:update needed", "SKU1:installer available",
                                                        "SKU1:install in progress", "SKU1:install complete",
                                                        "SKU1:install complete", "SKU1:install complete",
                                                        "SKU1:install complete"}));
    // The helper got exactly one run command, naming the package inside the mount base, and the
    // image was unmounted and its mount base removed afterwards.
    ASSERT_EQ(helper.Frames().size(), 1u);
    const std::string message = helper.Frames()[0].message;
    EXPECT_EQ(message.rfind("run ", 0), 0u) << message;
    EXPECT_NE(message.find((sandbox.MountBase() / "Product.pkg").string()), std::string::npos) << message;
    EXPECT_FALSE(Kovalen::Test::SquashFsImage::IsMountPoint(sandbox.MountBase()));
    EXPECT_FALSE(fs::exists(sandbox.MountBase()));

    const std::vector<std::string> messages = log.Messages("update_manager");
    const std::vector<std::string> expected{
        "State for product ProductSKU1 switch from download in progress to installer available",
        "State for product ProductSKU1 switch from installer start to install in progress",
        "Installation of Product" + (Downloads() / "Product.dmg").string() +
            " complete with status install complete"};
    for (const std::string& line : expected)
        EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line;
}

// The helper answers with a refusal, so the installation must end in error and still leave no
// mount behind after its single command.
TEST_F(UpdateManagerTest, RefusedInstallationEndsInErrorAndUnmounts)
{
    UPDATER_SKIP_UNLESS_ROOT("installing needs a helper running as root (privileged connection)");
    const std::string missing = Kovalen::Test::SquashFsImage::MissingPrerequisite();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    Kovalen::Test::HelperTestServer helper(sandbox.IpcDir(), Kovalen::Test::HelperTestServer::Mode::Reply);
    helper.SetReplyText("installer: refused");
    Publish("SKU1", ReadFile(sandbox.MakeImage("Product.dmg", {"Product.pkg"})));
    auto manager = MakeManager({"SKU1"});
    Recorder events(*manager);
    manager->Update("SKU1");
    ASSERT_TRUE(manager->LaunchDownload("SKU1", true));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, "SKU1") == InstallerAvailable; }));

    ASSERT_TRUE(manager->LaunchInstall("SKU1", true));
    ASSERT_TRUE(Pump(*manager, [&] { return events.changes.back() == "SKU1:error"; }));
    EXPECT_FALSE(fs::exists(sandbox.MountBase()));
    EXPECT_EQ(helper.Frames().size(), 1u);
}

// Two installers built outside any manager, both pointing at missing files, are started directly
// on the install thread.
TEST_F(UpdateManagerTest, FinishedInstallersAreTakenBackOnePerCall)
{
    Kovalen::UpdateManager::Installer first("http://h/x.dmg", mHomeDir.Path() / "nowhere.dmg",
                                            InstallInProgress);
    Kovalen::UpdateManager::Installer second("http://h/y.dmg", mHomeDir.Path() / "elsewhere.dmg",
                                             InstallInProgress);
    auto manager = std::make_unique<UpdateManager>("", Host());
    LogCapture log({{"update_manager", ELogLevel::Error}});
    first.StartInstall();
    second.StartInstall();
    InstallThread& installThread = *InstallThread::getInstance();
    // Jobs run in order; the second's run sets "update needed" (its file is missing) just before
    // the worker puts it on the output.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (second.GetStatus() != UpdateNeeded && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(second.GetStatus(), UpdateNeeded);
    // Lets the worker put the second installer on the output after it has set its status.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(installThread.HasOutputCommand());

    const std::string unmatched = " Could not find product information for ";
    // Each call takes back at most one finished installer, and neither matches a product, so each
    // logs one unmatched line; the third call finds nothing and logs nothing.
    manager->ProcessCompletedInstallers();
    EXPECT_TRUE(installThread.HasOutputCommand()) << "one per call";
    manager->ProcessCompletedInstallers();
    EXPECT_FALSE(installThread.HasOutputCommand());
    manager->ProcessCompletedInstallers(); // nothing left: no line
    EXPECT_EQ(
        log.Messages("update_manager"),
        (std::vector<std::string>{
            unmatched + (mHomeDir.Path() / "nowhere.dmg").string() + " to process completed installer",
            unmatched + (mHomeDir.Path() / "elsewhere.dmg").string() + " to process completed installer"}));
}
