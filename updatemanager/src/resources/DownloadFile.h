#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ostream>
#include <streambuf>

namespace Kovalen::UpdateManager
{

/** The file a download appends to, as an output stream.

    Every write goes straight to the file (no buffer of its own), so bytes written have reached the
    system when the write returns, and a failure (a full disk, a size limit) shows at the write
    that meets it, with the system's error kept in Error(). Once a write has failed the stream is
    bad and writes nothing more.

    Owned and used by one thread (a download job). Never throws; failures are the stream's state
    and Error().
*/
class DownloadFile : public std::ostream
{
public:
    /** Opens path for appending, creating it when missing. */
    explicit DownloadFile(const boost::filesystem::path& path);
    ~DownloadFile() override;

    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    bool IsOpen() const { return mBuffer.descriptor >= 0; }

    /** Empties the file, to write it again from its first byte. False (with Error set) on failure. */
    bool Restart();

    /** Closes the file. False (with Error set) when closing reported a failure. */
    bool Close();

    /** The system's error number of the first failure (opening, writing, closing); 0 when none. */
    int Error() const { return mBuffer.error; }

private:
    struct Buffer : std::streambuf
    {
        int descriptor = -1;
        int error = 0;

        std::streamsize xsputn(const char* data, std::streamsize size) override;
        int_type overflow(int_type c) override;
        pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                         std::ios_base::openmode mode) override;
    };

    Buffer mBuffer;
};

} // namespace Kovalen::UpdateManager
