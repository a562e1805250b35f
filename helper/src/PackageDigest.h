#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace Kovalen::Helper
{

/** The BLAKE2b-512 digest of a file that may still be growing, as prehashed minisign signatures
    sign it.

    Update hashes whatever was appended since the last call, so the digest can be computed while
    the file is still being copied and is ready when the copy ends. Only sound for a file that is
    written once, front to back, by code of ours (the package copy). One thread.
*/
class PackageDigest
{
public:
    using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

    PackageDigest();

    /** Hashes fd's bytes from where the last call stopped up to its current end (pread; the
        file offset is not used). False on a read error.
    */
    bool Update(int fd);

    /** Hashes length more bytes, as they follow what was hashed so far. */
    void Add(const char* data, std::size_t length);

    /** The digest of everything hashed. Call once. */
    Digest Final();

    std::uint64_t BytesHashed() const { return mOffset; }

private:
    crypto_generichash_state mState;
    std::uint64_t mOffset = 0;
};

} // namespace Kovalen::Helper
