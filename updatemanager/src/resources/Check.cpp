#include "Check.h"

#include <Poco/Crypto/DigestEngine.h>
#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <memory>

#include "OpenSsl.h"

namespace Kovalen::UpdateManager::Check
{

std::int64_t ComputeSize(boost::filesystem::path path)
{
    try
    {
        if (boost::filesystem::exists(boost::filesystem::status(path)))
            return static_cast<std::int64_t>(boost::filesystem::file_size(path));
    }
    catch (const boost::filesystem::filesystem_error&)
    {
    }
    return 0;
}

std::string ComputeChecksum(boost::filesystem::path path)
{
    try
    {
        if (!boost::filesystem::exists(boost::filesystem::status(path)))
            return {};
    }
    catch (const boost::filesystem::filesystem_error&)
    {
        return {};
    }

    try
    {
        // OpenSSL's MD5 (through Poco::Crypto) is markedly faster than Poco::MD5Engine, and the
        // checksum of a large installer is on the critical path of every update.
        OpenSsl::KeepInitialised();
        Poco::Crypto::DigestEngine engine("MD5");
        std::ifstream in(path.string(), std::ios::binary);
        const std::unique_ptr<char[]> buffer(new char[kMD5BufferSize]);
        in.read(buffer.get(), static_cast<std::streamsize>(kMD5BufferSize));
        while (in.gcount() > 0)
        {
            engine.update(buffer.get(), static_cast<unsigned>(in.gcount()));
            if (!in)
                break;
            in.read(buffer.get(), static_cast<std::streamsize>(kMD5BufferSize));
        }
        return Poco::DigestEngine::digestToHex(engine.digest());
    }
    catch (const std::exception&)
    {
        // Only an unusable digest engine or memory exhaustion lands here; no checksum then.
        return {};
    }
}

} // namespace Kovalen::UpdateManager::Check
