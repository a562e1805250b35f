#include "SharedObject.h"

#include <boost/filesystem/operations.hpp>
#include <plist/plist.h>

#include <fstream>
#include <memory>

namespace Kovalen
{

namespace
{
// The bundle API copies the version into a buffer of this size, terminating zero included.
constexpr std::size_t kVersionBufferSize = 30;

// An information property list is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxInfoPlistSize = std::uintmax_t{4} * 1024 * 1024;

struct PlistDeleter
{
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

bool IsRegularFile(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    return boost::filesystem::is_regular_file(path, error) && !error;
}

bool ReadFileBytes(const boost::filesystem::path& path, std::string& bytes)
{
    boost::system::error_code error;
    const std::uintmax_t size = boost::filesystem::file_size(path, error);
    if (error || size == 0 || size > kMaxInfoPlistSize)
        return false;
    std::ifstream file(path.string(), std::ios::binary);
    if (!file)
        return false;
    bytes.assign(static_cast<std::size_t>(size), '\0');
    file.read(&bytes[0], static_cast<std::streamsize>(size));
    return file.gcount() == static_cast<std::streamsize>(size);
}
} // namespace

bool SharedObject::ReadBundleVersion(const std::string& path, std::string& text)
{
    // A bundle is a folder; its information list sits in Contents/ (applications, plug-ins) or,
    // for flat bundles, at the top.
    boost::system::error_code error;
    const boost::filesystem::path bundle(path);
    if (path.empty() || !boost::filesystem::is_directory(bundle, error) || error)
        return false;
    boost::filesystem::path infoPlist = bundle / "Contents" / "Info.plist";
    if (!IsRegularFile(infoPlist))
        infoPlist = bundle / "Info.plist";
    if (!IsRegularFile(infoPlist))
        return false;

    std::string bytes;
    if (!ReadFileBytes(infoPlist, bytes))
        return false;

    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    const PlistPtr root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return false;

    const plist_t value = plist_dict_get_item(root.get(), "CFBundleVersion");
    if (!value || plist_get_node_type(value) != PLIST_STRING)
        return false;
    uint64_t length = 0;
    const char* chars = plist_get_string_ptr(value, &length);
    if (!chars || length + 1 > kVersionBufferSize)
        return false;
    // The copy the bundle API makes stops at an embedded zero, as a C string does.
    text = std::string(chars);
    return true;
}

} // namespace Kovalen
