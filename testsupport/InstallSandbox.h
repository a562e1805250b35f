#pragma once

#include <boost/filesystem/path.hpp>

#include <initializer_list>
#include <string>

#include "ScopedEnvironmentVariable.h"
#include "TempDir.h"

namespace Kovalen::Test
{

/** A private setting for installation tests, so that tests can run in parallel: a fresh
    temporary folder with a runtime folder (XDG_RUNTIME_DIR, hence the mount point base
    RuntimeDir()/updatemanager) and a socket folder (UPDATER_IPC_DIR, where a HelperTestServer
    listens), both set for the object's lifetime.

        InstallSandbox sandbox;
        HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
        const auto image = sandbox.MakeImage("Product.dmg", {"Product.pkg", "Extras/"});

    The destructor unmounts whatever is still mounted anywhere in it, then removes
    everything. Create it at the start of a test, before other threads run (it sets the
    environment). Throws std::runtime_error when a folder or an image cannot be made.
*/
class InstallSandbox
{
public:
    /** runtimeDirName: the runtime folder's name, for tests of unusual characters in paths. */
    explicit InstallSandbox(const std::string& runtimeDirName = "run");
    ~InstallSandbox();

    InstallSandbox(const InstallSandbox&) = delete;
    InstallSandbox& operator=(const InstallSandbox&) = delete;

    /** A folder for the test's own files (installers, content). */
    const boost::filesystem::path& Root() const { return mDir.Path(); }
    const boost::filesystem::path& RuntimeDir() const { return mRuntimeDir; }
    const boost::filesystem::path& IpcDir() const { return mIpcDir; }

    /** Where the first disk image is mounted: RuntimeDir()/updatemanager. */
    boost::filesystem::path MountBase() const { return mRuntimeDir / "updatemanager"; }

    /** Builds Root()/imageName, a SquashFS image holding the given entries: a name ending in "/"
        is a folder, any other a small file whose content is "content of " + name.
    */
    boost::filesystem::path MakeImage(const std::string& imageName,
                                      std::initializer_list<std::string> entries) const;

private:
    TempDir mDir;
    boost::filesystem::path mRuntimeDir;
    boost::filesystem::path mIpcDir;
    ScopedEnvironmentVariable mRuntimeVariable;
    ScopedEnvironmentVariable mIpcVariable;
};

} // namespace Kovalen::Test
