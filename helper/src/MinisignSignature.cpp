/*
 * Parses a four-line minisign signature file into a key id, a digest signature, a trusted comment
 * and a global signature, and checks them against trusted keys with libsodium's Ed25519 detached
 * verification. Parse must succeed before any Verify. Verify by descriptor streams the package
 * into a PackageDigest. VerifyComment then finds the key by id and checks the global signature
 * over signature plus comment, and only after that does VerifyDigest check the digest signature
 * with that same key. Each check returns an empty string on success or one line of reason.
 */
#include "MinisignSignature.h"

#include <errno.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace Kovalen::Helper
{

namespace
{

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits on '\n' and drops one trailing '\r' per line so CRLF files parse; a single final newline
// adds no empty line because the loop stops at the text's end, but "a\n\n" yields "a" and "".
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

template <std::size_t N>
bool DecodeExactly(const std::string& line, unsigned char (&out)[N])
{
    std::size_t length = 0;
    // Succeeds only for standard padded base64 with no ignored characters that decodes to exactly
    // N bytes: a shorter decode fails the length test, a longer one fails inside sodium_base642bin
    // since out holds N.
    return sodium_base642bin(out, N, line.data(), line.size(), nullptr, &length, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           length == N;
}

} // namespace

bool MinisignSignature::Parse(const std::string& text, MinisignSignature& signature, std::string& error)
{
    std::vector<std::string> lines = SplitLines(text);
    // Trailing blank lines past the fourth are dropped, so six lines ending in two empty ones
    // still count as four.
    while (lines.size() > 4 && lines.back().empty())
        lines.pop_back();
    if (lines.size() != 4 || lines[0].compare(0, kUntrustedPrefix.size(), kUntrustedPrefix) != 0 ||
        lines[2].compare(0, kTrustedPrefix.size(), kTrustedPrefix) != 0)
    {
        error = "the signature file is not in minisign's format";
        return false;
    }

    // The second line holds 74 bytes: a two-byte algorithm tag, the 8-byte key id and the 64-byte
    // signature, split apart by the copies below.
    unsigned char head[74];
    unsigned char global[64];
    if (!DecodeExactly(lines[1], head) || !DecodeExactly(lines[3], global))
    {
        error = "the signature file is not in minisign's format";
        return false;
    }
    // Tested before the general tag check so the legacy form gets its own message.
    if (head[0] == 'E' && head[1] == 'd')
    {
        error = "legacy minisign signatures (minisign -l) are refused: sign with minisign's default "
                "prehashed form";
        return false;
    }
    if (head[0] != 'E' || head[1] != 'D')
    {
        error = "the signature uses an unknown algorithm";
        return false;
    }
    // Fields are written only after every check passed, so a failed Parse leaves signature as it
    // was.
    std::memcpy(signature.mKeyId.data(), head + 2, 8);
    std::memcpy(signature.mSignature.data(), head + 10, 64);
    signature.mTrustedComment = lines[2].substr(kTrustedPrefix.size());
    std::memcpy(signature.mGlobalSignature.data(), global, 64);
    return true;
}

std::string MinisignSignature::KeyIdText() const
{
    unsigned long long value = 0;
    // The bytes form a little-endian number: the loop starts at the last byte, so mKeyId[7] ends
    // up most significant; bytes 01 00 00 00 00 00 00 00 give 1, printed "1". Sixteen hex digits
    // and the terminator fit in text.
    for (std::size_t i = mKeyId.size(); i-- > 0;)
        value = (value << 8) | mKeyId[i];
    char text[17];
    // Unpadded, as minisign prints it in a public key's comment: the id an administrator sees there.
    std::snprintf(text, sizeof(text), "%llX", value);
    return text;
}

std::string MinisignSignature::Verify(int packageFd, const TrustedKeys& keys) const
{
    PackageDigest digest;
    // errno is still as the failed read left it when strerror reads it.
    if (!digest.Update(packageFd))
        return std::string("cannot read the package copy: ") + std::strerror(errno);
    return Verify(digest.Final(), keys);
}

std::string MinisignSignature::Verify(const PackageDigest::Digest& digest, const TrustedKeys& keys) const
{
    const MinisignPublicKey* signer = nullptr;
    std::string error = VerifyComment(keys, signer);
    // signer is dereferenced only on an empty result, the one path where VerifyComment sets it.
    return error.empty() ? VerifyDigest(digest, *signer) : error;
}

std::string MinisignSignature::VerifyComment(const TrustedKeys& keys, const MinisignPublicKey*& signer) const
{
    signer = nullptr;
    if (sodium_init() < 0)
        return "the signature check cannot start (libsodium)";
    if (keys.Keys().empty())
        return "no trusted key: the helper's key folder holds no usable public key";
    const MinisignPublicKey* key = keys.Find(mKeyId);
    if (key == nullptr)
        return "the package is signed by an unknown key (id " + KeyIdText() + ")";

    // The global signature covers the 64-byte digest signature followed by the comment text
    // without its prefix, so an edited comment fails here before the package is read.
    std::vector<unsigned char> global(mSignature.begin(), mSignature.end());
    global.insert(global.end(), mTrustedComment.begin(), mTrustedComment.end());
    if (crypto_sign_verify_detached(mGlobalSignature.data(), global.data(), global.size(), key->key.data()) !=
        0)
        return "bad signature: the trusted comment does not match its global signature";
    signer = key;
    return {};
}

std::string MinisignSignature::VerifyDigest(const PackageDigest::Digest& digest,
                                            const MinisignPublicKey& signer) const
{
    // Uses the very key that passed VerifyComment, so a digest signed by another trusted key still
    // fails.
    if (crypto_sign_verify_detached(mSignature.data(), digest.data(), digest.size(), signer.key.data()) != 0)
        return "bad signature: the package does not match its signature (changed, truncated or signed "
               "with another key)";
    return {};
}

} // namespace Kovalen::Helper
