/*
 * Builds the set of trusted minisign public keys from a key folder. Load checks the folder's
 * ownership, lists its *.pub files in sorted order, and for each one checks the file, reads at
 * most kMaxKeyFileBytes and parses it with ParseKeyFile. It then reads the sibling NAME.folders
 * list through LoadFolders and ParseFoldersFile. A key enters mKeys only when every step succeeds:
 * a failing file is logged and skipped alone, while a failing folder check yields no key at all.
 * Every file is opened relative to the checked folder's descriptor with O_NOFOLLOW, and Find looks
 * keys up by their 8-byte id in load order.
 */
#include "TrustedKeys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "HelperLog.h"

namespace Kovalen::Helper
{

namespace
{

// Key and folder-list files longer than this are refused whole. ReadSmallFile's buffer has one
// byte more than this so that it can notice the excess.
constexpr std::size_t kMaxKeyFileBytes = 4096;
// ParseKeyFile requires the first line of a key file to begin with this text; the rest of that
// line is never examined.
constexpr const char* kCommentPrefix = "untrusted comment:";

// Owned by us and writable by no one else.
bool SafeOwnership(const struct stat& status)
{
    // True only for files of the effective uid that have neither the group nor the other write
    // bit. The owner's own bits and any read or execute bits do not matter.
    return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads fd to end of file into text, retrying reads interrupted by a signal. Example: a 4096-byte
// file fills all but the last byte of the buffer, the next read returns 0 and the file is
// accepted. A 4097-byte file fills that last byte, total becomes 4097 and the read fails. On
// failure, text is left untouched.
bool ReadSmallFile(int fd, std::string& text)
{
    char buffer[kMaxKeyFileBytes + 1];
    std::size_t total = 0;
    for (;;)
    {
        const ssize_t count = ::read(fd, buffer + total, sizeof(buffer) - total);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            break;
        total += static_cast<std::size_t>(count);
        if (total > kMaxKeyFileBytes)
            return false;
    }
    text.assign(buffer, total);
    return true;
}

// The folders the key NAME may install into, from NAME.folders; false (logged) when that file
// exists but cannot be trusted or read, so that the key is left out rather than let loose.
bool LoadFolders(int dirFd, const std::string& folder, const std::string& keyName,
                 std::vector<std::string>& folders)
{
    const std::string name = keyName + ".folders";
    const std::string file = folder + "/" + name;
    // With O_NOFOLLOW a link fails to open and is logged as not a regular file. O_NONBLOCK keeps a
    // FIFO from hanging the open before fstat can reject it.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Only an absent file gives the default. Any other open error falls through to the log line
    // below and leaves the key out.
    if (fd < 0 && errno == ENOENT)
    {
        folders = {"opt"};
        return true;
    }
    struct stat status
    {
    };
    std::string text;
    std::string error;
    bool good = false;
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        HelperLog::Line("skipping the key ", keyName, ".pub: ", file, " is not a regular file");
    else if (!SafeOwnership(status))
        HelperLog::Line("skipping the key ", keyName, ".pub: ", file, " must belong to uid ", ::geteuid(),
                        " and be writable by no one else");
    else if (!ReadSmallFile(fd, text))
        HelperLog::Line("skipping the key ", keyName, ".pub: cannot read ", file, " (at most ",
                        kMaxKeyFileBytes, " bytes)");
    else if (!TrustedKeys::ParseFoldersFile(text, folders, error))
        HelperLog::Line("skipping the key ", keyName, ".pub: ", file, ": ", HelperLog::OneLine(error));
    else
        good = true;
    if (fd >= 0)
        ::close(fd);
    return good;
}

} // namespace

bool TrustedKeys::ParseFoldersFile(const std::string& text, std::vector<std::string>& folders,
                                   std::string& error)
{
    // Lines are gathered apart and folders is assigned only at the end, so a failure leaves the
    // caller's vector as it was. A text with no usable line yields an empty list, which allows no
    // folder at all, unlike an absent file.
    std::vector<std::string> parsed;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // A trailing carriage return and then trailing spaces are dropped. Leading spaces are
        // kept, so they become part of the folder name.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        // Trailing slashes are trimmed, but a lone '/' is kept so that it still fails the
        // leading-slash check. Example: "opt/tools//" becomes "opt/tools".
        while (line.size() > 1 && line.back() == '/')
            line.pop_back();
        bool good = line.front() != '/' &&
                    std::none_of(line.begin(), line.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
        // Splits the line on '/' and checks each component. part runs one past the end so that the
        // last component is checked too. Example: "opt//x" yields an empty second component and
        // "opt/../etc" a ".." one, and both are rejected.
        for (std::size_t part = 0; good && part <= line.size();)
        {
            std::size_t slash = line.find('/', part);
            if (slash == std::string::npos)
                slash = line.size();
            const std::string component = line.substr(part, slash - part);
            good = !component.empty() && component != "." && component != "..";
            part = slash + 1;
        }
        if (!good)
        {
            error = "\"" + line + "\" is not a relative folder";
            return false;
        }
        parsed.push_back(line);
    }
    folders = std::move(parsed);
    return true;
}

bool TrustedKeys::ParseKeyFile(const std::string& text, MinisignPublicKey& key)
{
    // Expects a comment line starting with kCommentPrefix, then the base64 key line, optionally
    // followed only by CR and LF characters.
    const std::size_t firstEnd = text.find('\n');
    if (firstEnd == std::string::npos || text.compare(0, std::strlen(kCommentPrefix), kCommentPrefix) != 0)
        return false;
    std::string line = text.substr(firstEnd + 1);
    const std::size_t lineEnd = line.find('\n');
    if (lineEnd != std::string::npos)
    {
        // Nothing but line ends may follow the key line.
        if (line.find_first_not_of("\r\n", lineEnd) != std::string::npos)
            return false;
        line.resize(lineEnd);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();

    // A minisign public key decodes to 42 bytes: the two-byte algorithm tag "Ed", the 8-byte key
    // id, then the 32-byte Ed25519 key. Any other length or tag is refused.
    unsigned char decoded[42];
    std::size_t length = 0;
    if (sodium_base642bin(decoded, sizeof(decoded), line.data(), line.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != sizeof(decoded) || decoded[0] != 'E' || decoded[1] != 'd')
        return false;
    std::copy(decoded + 2, decoded + 10, key.id.begin());
    std::copy(decoded + 10, decoded + 42, key.key.begin());
    return true;
}

TrustedKeys TrustedKeys::Load(const std::string& folder)
{
    TrustedKeys result;
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status
    {
    };
    if (dirFd < 0 || ::fstat(dirFd, &status) != 0)
    {
        HelperLog::Line("cannot read the key folder ", folder, ": ", std::strerror(errno));
        if (dirFd >= 0)
            ::close(dirFd);
        return result;
    }
    if (!SafeOwnership(status))
    {
        HelperLog::Line("refusing the key folder ", folder, ": it must belong to uid ", ::geteuid(),
                        " and be writable by no one else");
        ::close(dirFd);
        return result;
    }

    // On success the DIR takes over dirFd, and closedir at the end closes it. That is why dirFd is
    // closed by hand only when fdopendir fails.
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr)
    {
        ::close(dirFd);
        return result;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        // Keeps names that end in .pub, have something before the suffix and do not start with a
        // dot. So a file named just ".pub" and hidden files are ignored.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pub") == 0 && name.front() != '.')
            names.push_back(name);
    }
    // Sorting fixes the load order, which decides which key Find returns when two files carry the
    // same id.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names)
    {
        const std::string file = folder + "/" + name;
        const int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat keyStatus
        {
        };
        std::string text;
        MinisignPublicKey key;
        if (fd < 0 || ::fstat(fd, &keyStatus) != 0 || !S_ISREG(keyStatus.st_mode))
        {
            HelperLog::Line("skipping the key ", file, ": not a regular file");
        }
        else if (!SafeOwnership(keyStatus))
        {
            HelperLog::Line("skipping the key ", file, ": it must belong to uid ", ::geteuid(),
                            " and be writable by no one else");
        }
        else if (!ReadSmallFile(fd, text) || !ParseKeyFile(text, key))
        {
            HelperLog::Line("skipping the key ", file, ": not a minisign public key");
        }
        else if (LoadFolders(::dirfd(dir), folder, name.substr(0, name.size() - 4), key.folders))
        {
            key.file = file;
            result.mKeys.push_back(key);
        }
        if (fd >= 0)
            ::close(fd);
    }
    ::closedir(dir);
    return result;
}

const MinisignPublicKey* TrustedKeys::Find(const std::array<unsigned char, 8>& id) const
{
    // Linear scan in load order; the first key with a matching id wins.
    for (const MinisignPublicKey& key : mKeys)
    {
        if (key.id == id)
            return &key;
    }
    return nullptr;
}

} // namespace Kovalen::Helper
