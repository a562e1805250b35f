#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace Kovalen::Test
{

/** Builds an application bundle folder with an information property list, for tests of code that
    reads installed versions: Path/Contents/Info.plist, or Path/Info.plist for a flat bundle, in
    XML or binary form. Throws std::runtime_error when the files cannot be written.
*/
class BundleBuilder
{
public:
    enum class Format
    {
        Xml,
        Binary
    };

    explicit BundleBuilder(boost::filesystem::path bundle);

    /** CFBundleVersion as a string (the default is "1.0.0"). */
    BundleBuilder& Version(const std::string& version);

    /** CFBundleVersion as an integer instead of a string. */
    BundleBuilder& NumericVersion(std::uint64_t version);

    /** No CFBundleVersion at all. */
    BundleBuilder& NoVersion();

    BundleBuilder& WithFormat(Format format);

    /** Info.plist at the top of the bundle instead of in Contents/. */
    BundleBuilder& Flat();

    /** Creates the folders and writes the list; returns the bundle's path. */
    boost::filesystem::path Write() const;

private:
    boost::filesystem::path mBundle;
    std::optional<std::string> mVersion = std::string("1.0.0");
    std::optional<std::uint64_t> mNumericVersion;
    Format mFormat = Format::Xml;
    bool mFlat = false;
};

} // namespace Kovalen::Test
