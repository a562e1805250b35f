#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

#include "TempDir.h"

namespace Kovalen::Test
{

/** A throw-away self-signed TLS certificate and its private key, made with the openssl command in a
    temporary folder that goes with the object.

    names are the certificate's subject alternative names ("DNS:localhost", "IP:127.0.0.1"); the
    first DNS name is also the common name. Throws std::runtime_error when openssl fails or is missing.
*/
class TestCertificate
{
public:
    explicit TestCertificate(const std::vector<std::string>& names = {"DNS:localhost", "IP:127.0.0.1"});

    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    /** The certificate in PEM form: what the server presents and what a client may trust. */
    const boost::filesystem::path& CertificateFile() const { return mCertificate; }
    const boost::filesystem::path& KeyFile() const { return mKey; }

private:
    TempDir mDir;
    boost::filesystem::path mCertificate;
    boost::filesystem::path mKey;
};

} // namespace Kovalen::Test
