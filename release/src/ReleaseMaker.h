#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

#include "PackageWriter.h"
#include "ReleaseOptions.h"

namespace Kovalen::Release
{

/** Makes one release in the output folder: the package with its manifest, its minisign signature,
    the SquashFS disk image holding both, and the resources document that announces the image.

    Everything is built in a private temporary folder inside the output folder and moved into place
    at the end (image first, then the document that points at it), so a web server serving the
    output folder never sees half a release, and a failure or an interruption leaves the output
    folder as it was. An existing image of the same SKU and version is never replaced: clients may
    be resuming a download of it.

    Runs minisign and mksquashfs as child processes without a shell. minisign may ask for the key's
    password on the terminal: when standard input is a terminal, minisign's messages go there too;
    otherwise they are kept and the last one becomes the error text. Blocks; one thread.
*/
class ReleaseMaker
{
public:
    static constexpr const char* kMinisignTool = "/usr/bin/minisign";
    static constexpr const char* kImageTool = "/usr/bin/mksquashfs";

    struct Result
    {
        boost::filesystem::path image;
        boost::filesystem::path document;
        std::string packageName;
        std::string permalink;
        std::uint64_t size = 0;
        std::string checksum;
        PackageWriter::Summary package;
    };

    /** Throws ReleaseError with a one-line reason when the release cannot be made. */
    static Result Make(const ReleaseOptions& options);

    /** "SKU-VERSION.dmg". */
    static std::string ImageName(const ReleaseOptions& options);
};

} // namespace Kovalen::Release
