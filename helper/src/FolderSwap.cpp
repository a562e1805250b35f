#include "FolderSwap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace Kovalen::Helper
{

namespace
{

std::string ErrnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A folder the helper may rename things in: only its own user can change what lies there.
bool TrustedFolder(const struct stat& status)
{
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

FolderSwap::FolderSwap(std::string root, std::string stagingDir)
    : mRoot(std::move(root)), mStagingDir(std::move(stagingDir))
{
}

std::string FolderSwap::PrepareParents(const std::string& folder)
{
    std::string path = mRoot.empty() ? std::string("/") : mRoot; // "" stands for "/"
    std::size_t start = 0;
    for (;;)
    {
        struct stat status
        {
        };
        if (::stat(path.c_str(), &status) != 0)
        {
            if (errno != ENOENT || ::mkdir(path.c_str(), 0755) != 0)
                return ErrnoText("cannot make the folder " + path);
            mCreatedParents.push_back(path);
        }
        else if (!TrustedFolder(status))
        {
            return "refusing to install below " + path +
                   ": it must be a folder of the helper's user that no one else may write to";
        }
        const std::size_t slash = folder.find('/', start);
        if (slash == std::string::npos)
            return {};
        path = mRoot + "/" + folder.substr(0, slash);
        start = slash + 1;
    }
}

std::string FolderSwap::MoveOne(std::size_t index, const std::string& target)
{
    const std::string fresh = mStagingDir + "/" + std::to_string(index);
    if (mBeforeMove && !mBeforeMove(index))
        return "cannot move " + target + " into place (test)";

    struct stat status
    {
    };
    if (::lstat(target.c_str(), &status) != 0)
    {
        if (errno != ENOENT)
            return ErrnoText("cannot look at " + target);
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
            return ErrnoText("cannot move " + target + " into place");
        mDone.emplace_back(index, Move::Created);
        return {};
    }

    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
    {
        mDone.emplace_back(index, Move::Exchanged);
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS)
    {
        if (errno == EXDEV)
            return "cannot move " + target + " into place: it is on another filesystem than the install root";
        return ErrnoText("cannot move " + target + " into place");
    }

    // The filesystem cannot exchange: old aside first, then the new one in.
    const std::string aside = mStagingDir + "/old-" + std::to_string(index);
    if (::rename(target.c_str(), aside.c_str()) != 0)
        return ErrnoText("cannot move the old " + target + " aside");
    if (::rename(fresh.c_str(), target.c_str()) != 0)
    {
        std::string error = ErrnoText("cannot move " + target + " into place");
        ::rename(aside.c_str(), target.c_str());
        return error;
    }
    mDone.emplace_back(index, Move::MovedAside);
    return {};
}

void FolderSwap::RollBack()
{
    for (auto it = mDone.rbegin(); it != mDone.rend(); ++it)
    {
        const std::string& target = mTargets[it->first];
        const std::string fresh = mStagingDir + "/" + std::to_string(it->first);
        switch (it->second)
        {
        case Move::Exchanged:
            ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
            break;
        case Move::MovedAside:
            ::rename(target.c_str(), fresh.c_str());
            ::rename((mStagingDir + "/old-" + std::to_string(it->first)).c_str(), target.c_str());
            break;
        case Move::Created:
            ::rename(target.c_str(), fresh.c_str());
            break;
        }
    }
    mDone.clear();
    // Only folders made here, and only while empty: rmdir refuses anything else.
    for (auto it = mCreatedParents.rbegin(); it != mCreatedParents.rend(); ++it)
        ::rmdir(it->c_str());
    mCreatedParents.clear();
}

std::string FolderSwap::Apply(const std::vector<std::string>& folders)
{
    mTargets.clear();
    for (const std::string& folder : folders)
        mTargets.push_back(mRoot + "/" + folder);

    for (const std::string& folder : folders)
    {
        std::string error = PrepareParents(folder);
        if (!error.empty())
        {
            RollBack();
            return error;
        }
    }
    for (std::size_t i = 0; i < folders.size(); ++i)
    {
        std::string error = MoveOne(i, mTargets[i]);
        if (!error.empty())
        {
            RollBack();
            return error;
        }
    }
    return {};
}

} // namespace Kovalen::Helper
