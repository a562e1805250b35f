/*
 * Sets up a throwaway install environment: a temporary folder holding runtime and socket folders,
 * exported through environment variables for the object's lifetime, and builds SquashFS images
 * inside it; the destructor unmounts anything still mounted there.
 */
#include "InstallSandbox.h"

#include <boost/filesystem/operations.hpp>

#include "SquashFsImage.h"

namespace fs = boost::filesystem;

namespace Kovalen::Test
{

InstallSandbox::InstallSandbox(const std::string& runtimeDirName)
    : mRuntimeDir(mDir / runtimeDirName)
    , mIpcDir(mDir / "ipc")
    , mRuntimeVariable("XDG_RUNTIME_DIR", mRuntimeDir.string())
    , mIpcVariable("UPDATER_IPC_DIR", mIpcDir.string())
{
    fs::create_directories(mRuntimeDir);
    fs::create_directories(mIpcDir);
}

InstallSandbox::~InstallSandbox()
{
    // Everything in the sandbox, not only the runtime folder: a test may mount an image elsewhere
    // in it (as another user, say).
    SquashFsImage::UnmountAllIn(Root());
}

fs::path InstallSandbox::MakeImage(const std::string& imageName,
                                   std::initializer_list<std::string> entries) const
{
    // Each image gets its own content folder, emptied first so a repeated name does not inherit
    // old entries.
    const fs::path content = mDir / ("content-of-" + imageName);
    fs::remove_all(content);
    fs::create_directories(content);
    for (const std::string& entry : entries)
    {
        if (!entry.empty() && entry.back() == '/')
        {
            fs::create_directories(content / entry);
        }
        else
        {
            WriteFile(content / entry, "content of " + entry);
        }
    }
    fs::path image = mDir / imageName;
    SquashFsImage::Make(content, image);
    return image;
}

} // namespace Kovalen::Test
