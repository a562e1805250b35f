#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace Kovalen::Release
{

/** How the disk image is stored. */
enum class ImageFormat
{
    Chunked,   // an uncompressed image with its zchunk form beside it, for differential updates
    Compressed // a compressed image alone, as releases were made before the chunked form
};

/** What "updater-release make" was asked to do, read from its command line and checked against
    ReleaseRules. A plain value; any thread.
*/
struct ReleaseOptions
{
    boost::filesystem::path files;
    std::string installTo;
    std::string sku;
    std::string name;
    std::string version;
    std::string baseUrl; // without trailing slashes
    boost::filesystem::path secretKey;
    boost::filesystem::path out;
    std::string osMin;
    std::string osMax;
    std::string osDisplay;
    std::string productPage; // the base URL when not given
    ImageFormat imageFormat = ImageFormat::Chunked;

    /** Reads the arguments after the program name. Returns false when help was asked for (print
        Usage()); throws ReleaseError for a wrong command line or a value that breaks a rule.
    */
    bool Parse(const std::vector<std::string>& arguments);

    static std::string Usage();
};

} // namespace Kovalen::Release
