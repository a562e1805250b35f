#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace Kovalen::Release
{

/** The zchunk form of a disk image: the image cut into content-defined chunks, each compressed on
    its own with zstd, behind a header that lists every chunk's digest. A client holding an older
    release fetches only the chunks it lacks; one holding nothing fetches the whole file, which is
    about as large as a compressed image.

    The header's length and SHA-256 digest (the digest type of the whole file is forced to
    SHA-256) go into the release document, so a client can check the header it fetched before it
    trusts any chunk digest in it. Stateless; one thread per call.
*/
class ChunkedImage
{
public:
    struct Facts
    {
        std::uint64_t size = 0;       // of the chunked file
        std::uint64_t headerSize = 0; // lead and header, the bytes the header digest covers
        std::string headerSha256;     // lowercase hex
        std::uint64_t chunks = 0;     // data chunks, without the dictionary entry
    };

    /** Writes the chunked form of image to the new file chunked (refused when it exists), then
        reads it back and checks that it expands to the image byte for byte. Throws ReleaseError;
        may leave a partial file at chunked for the caller to remove.
    */
    static Facts Write(const boost::filesystem::path& image, const boost::filesystem::path& chunked);

    /** Reads the header of an existing chunked file. Throws ReleaseError when it is not one or its
        digest type is not SHA-256.
    */
    static Facts Read(const boost::filesystem::path& chunked);
};

} // namespace Kovalen::Release
