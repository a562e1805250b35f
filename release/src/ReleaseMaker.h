#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

#include "ChunkedImage.h"
#include "PackageWriter.h"
#include "ReleaseDocument.h"
#include "ReleaseOptions.h"

namespace Kovalen::Release
{

/** Makes one release in the output folder: the package with its manifest, its minisign signature,
    the SquashFS disk image holding both, the image's chunked form (ChunkedImage) unless the old
    compressed image was asked for, and the resources document that announces them.

    The same files, options and key give the same image and chunked form byte for byte, and a
    file that did not change between two releases stays the same run of bytes in both images, so
    that the chunks holding it match.

    Everything is built in a private temporary folder inside the output folder and moved into place
    at the end (images first, then the document that points at them), so a web server serving the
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
        ReleaseDocument::Chunked chunked; // empty path unless the image format is chunked
    };

    /** Throws ReleaseError with a one-line reason when the release cannot be made. */
    static Result Make(const ReleaseOptions& options);

    /** "SKU-VERSION.dmg". */
    static std::string ImageName(const ReleaseOptions& options);

    /** "SKU-VERSION.dmg.zck", the chunked form beside the image. */
    static std::string ChunkedName(const ReleaseOptions& options);
};

} // namespace Kovalen::Release
