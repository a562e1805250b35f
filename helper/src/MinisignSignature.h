#pragma once

#include <array>
#include <string>

#include "PackageDigest.h"
#include "TrustedKeys.h"

namespace Kovalen::Helper
{

/** A minisign signature file (FILE.minisig) and its check against a package.

    Only the prehashed form ("ED", minisign's default) is accepted: its signature covers the
    BLAKE2b-512 digest of the file, so the check streams the package and its memory stays flat in
    the package size. The legacy form ("Ed", minisign -l) signs the whole file at once and is
    refused. A signature is good only when its key id names a trusted key, the signature of the
    digest verifies, and the global signature over signature and trusted comment verifies.
    A plain value; any thread.
*/
class MinisignSignature
{
public:
    /** False, with error set to one line, when text is not a signature file of the accepted form. */
    static bool Parse(const std::string& text, MinisignSignature& signature, std::string& error);

    /** Checks the package read from packageFd (from offset 0, with pread). Empty on success,
        else one line saying why the package is refused.
    */
    std::string Verify(int packageFd, const TrustedKeys& keys) const;

    /** The same for a package whose digest is already known (PackageDigest). */
    std::string Verify(const PackageDigest::Digest& digest, const TrustedKeys& keys) const;

    /** The first half of Verify, for before the package is read: the key id names a trusted key
        and the global signature over signature and trusted comment verifies, so the trusted
        comment may be believed. Empty on success (signer then points into keys), else one line.
    */
    std::string VerifyComment(const TrustedKeys& keys, const MinisignPublicKey*& signer) const;

    /** The second half: the signature of the package's digest verifies with signer. */
    std::string VerifyDigest(const PackageDigest::Digest& digest, const MinisignPublicKey& signer) const;

    /** The key id as minisign prints it (the little-endian number in hex, without leading zeros). */
    std::string KeyIdText() const;

    const std::string& TrustedComment() const { return mTrustedComment; }

private:
    std::array<unsigned char, 8> mKeyId{};
    std::array<unsigned char, 64> mSignature{};
    std::string mTrustedComment;
    std::array<unsigned char, 64> mGlobalSignature{};
};

} // namespace Kovalen::Helper
