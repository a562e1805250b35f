/*
 * Hashes a file's bytes, and bytes handed in directly, into one BLAKE2b state in file order; one
 * running offset makes each Update resume where the last Update or Add ended, and Final yields the
 * 64-byte digest.
 */
#include "PackageDigest.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

namespace Kovalen::Helper
{

namespace
{

constexpr std::size_t kChunkSize = std::size_t{256} * 1024;

} // namespace

PackageDigest::PackageDigest()
{
    crypto_generichash_init(&mState, nullptr, 0, crypto_generichash_BYTES_MAX);
}

bool PackageDigest::Update(int fd)
{
    std::vector<unsigned char> buffer(kChunkSize);
    for (;;)
    {
        // Reading at mOffset rather than the descriptor's position lets repeated calls continue
        // from the last hashed byte; a zero count means the current end was reached.
        const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(mOffset));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        crypto_generichash_update(&mState, buffer.data(), static_cast<std::size_t>(count));
        mOffset += static_cast<std::uint64_t>(count);
    }
}

void PackageDigest::Add(const char* data, std::size_t length)
{
    crypto_generichash_update(&mState, reinterpret_cast<const unsigned char*>(data), length);
    mOffset += length;
}

PackageDigest::Digest PackageDigest::Final()
{
    Digest digest{};
    crypto_generichash_final(&mState, digest.data(), digest.size());
    return digest;
}

} // namespace Kovalen::Helper
