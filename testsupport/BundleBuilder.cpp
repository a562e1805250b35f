/*
 * Writes a bundle's Info.plist with libplist. The setters only record choices. Write builds a
 * dictionary with a fixed identifier and short version, plus CFBundleVersion as a string, an
 * integer or nothing, serialises it as XML or binary, and writes it under Contents/ or at the
 * bundle root.
 */
#include "BundleBuilder.h"

#include <boost/filesystem/operations.hpp>
#include <plist/plist.h>

#include <stdexcept>
#include <utility>

#include "TempDir.h"

namespace Kovalen::Test
{

BundleBuilder::BundleBuilder(boost::filesystem::path bundle) : mBundle(std::move(bundle))
{
}

BundleBuilder& BundleBuilder::Version(const std::string& version)
{
    mVersion = version;
    // Each version setter clears the other optional, so the last call decides and Write sees at
    // most one of them.
    mNumericVersion.reset();
    return *this;
}

BundleBuilder& BundleBuilder::NumericVersion(std::uint64_t version)
{
    mVersion.reset();
    mNumericVersion = version;
    return *this;
}

BundleBuilder& BundleBuilder::NoVersion()
{
    mVersion.reset();
    mNumericVersion.reset();
    return *this;
}

BundleBuilder& BundleBuilder::WithFormat(Format format)
{
    mFormat = format;
    return *this;
}

BundleBuilder& BundleBuilder::Flat()
{
    mFlat = true;
    return *this;
}

boost::filesystem::path BundleBuilder::Write() const
{
    const boost::filesystem::path folder = mFlat ? mBundle : mBundle / "Contents";
    boost::filesystem::create_directories(folder);

    // The dictionary owns the items set into it, so freeing root releases them all.
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string("com.example.product"));
    plist_dict_set_item(root, "CFBundleShortVersionString", plist_new_string("9.9.9"));
    if (mVersion)
    {
        plist_dict_set_item(root, "CFBundleVersion", plist_new_string(mVersion->c_str()));
    }
    else if (mNumericVersion)
    {
        plist_dict_set_item(root, "CFBundleVersion", plist_new_uint(*mNumericVersion));
    }

    char* bytes = nullptr;
    uint32_t length = 0;
    if (mFormat == Format::Xml)
    {
        plist_to_xml(root, &bytes, &length);
    }
    else
    {
        plist_to_bin(root, &bytes, &length);
    }
    plist_free(root);
    // A null buffer means serialisation failed; root is already freed, so the throw leaks nothing.
    if (!bytes)
        throw std::runtime_error("cannot serialise the property list");
    const std::string content(bytes, length);
    // The copy is taken first, then the buffer is released with the free function that matches the
    // format that produced it.
    if (mFormat == Format::Xml)
    {
        plist_to_xml_free(bytes);
    }
    else
    {
        plist_to_bin_free(bytes);
    }

    WriteFile(folder / "Info.plist", content);
    // The bundle root is returned even when the list was written under Contents/.
    return mBundle;
}

} // namespace Kovalen::Test
