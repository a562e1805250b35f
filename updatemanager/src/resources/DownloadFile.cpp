#include "DownloadFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Kovalen::UpdateManager
{

DownloadFile::DownloadFile(const boost::filesystem::path& path) : std::ostream(nullptr)
{
    do
        mBuffer.descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    while (mBuffer.descriptor < 0 && errno == EINTR);
    if (mBuffer.descriptor < 0)
        mBuffer.error = errno;
    rdbuf(&mBuffer);
    if (mBuffer.descriptor < 0)
        setstate(std::ios::badbit);
}

DownloadFile::~DownloadFile()
{
    Close();
}

bool DownloadFile::Restart()
{
    if (mBuffer.descriptor < 0)
        return false;
    if (::ftruncate(mBuffer.descriptor, 0) != 0)
    {
        if (mBuffer.error == 0)
            mBuffer.error = errno;
        setstate(std::ios::badbit);
        return false;
    }
    return true;
}

bool DownloadFile::Close()
{
    if (mBuffer.descriptor < 0)
        return mBuffer.error == 0;
    // Some file systems report a failed write only here. EINTR leaves the descriptor closed on
    // this system, so it is never closed twice.
    const int result = ::close(mBuffer.descriptor);
    mBuffer.descriptor = -1;
    if (result != 0 && errno != EINTR)
    {
        if (mBuffer.error == 0)
            mBuffer.error = errno;
        setstate(std::ios::badbit);
    }
    return mBuffer.error == 0;
}

std::streamsize DownloadFile::Buffer::xsputn(const char* data, std::streamsize size)
{
    std::streamsize written = 0;
    while (written < size && descriptor >= 0 && error == 0)
    {
        const ssize_t n = ::write(descriptor, data + written, static_cast<std::size_t>(size - written));
        if (n > 0)
            written += n;
        else if (n == 0)
            error = EIO; // a regular file never takes nothing; do not wait for it to change its mind
        else if (errno != EINTR)
            error = errno;
    }
    return written;
}

DownloadFile::Buffer::int_type DownloadFile::Buffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

DownloadFile::Buffer::pos_type
DownloadFile::Buffer::seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode)
{
    // Appending: the put position is always the end of the file, and only it can be asked for.
    if (descriptor < 0 || offset != 0 || direction != std::ios_base::cur || (mode & std::ios_base::out) == 0)
        return pos_type(off_type(-1));
    const off_t end = ::lseek(descriptor, 0, SEEK_END);
    return end < 0 ? pos_type(off_type(-1)) : pos_type(end);
}

} // namespace Kovalen::UpdateManager
