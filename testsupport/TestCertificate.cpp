/*
 * Makes a self-signed EC certificate and key by running openssl req once in the constructor,
 * writing both PEM files into the object's own temporary folder. A failing run throws with
 * openssl's combined output.
 */
#include "TestCertificate.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <sstream>
#include <stdexcept>

namespace Kovalen::Test
{

// mDir is declared before mCertificate and mKey, so it is created first and its path is ready when
// they are built.
TestCertificate::TestCertificate(const std::vector<std::string>& names)
    : mCertificate(mDir / "certificate.pem"), mKey(mDir / "key.pem")
{
    std::string commonName = "localhost";
    std::string alternativeNames;
    for (const std::string& name : names)
    {
        if (commonName == "localhost" && name.rfind("DNS:", 0) == 0)
            commonName = name.substr(4);
        alternativeNames += (alternativeNames.empty() ? "" : ",") + name;
    }
    // Started without a shell; an EC key is quick to make.
    const std::vector<std::string> arguments = {"req",
                                                "-x509",
                                                "-newkey",
                                                "ec",
                                                "-pkeyopt",
                                                "ec_paramgen_curve:prime256v1",
                                                "-nodes",
                                                "-days",
                                                "2",
                                                "-subj",
                                                "/CN=" + commonName,
                                                "-addext",
                                                "subjectAltName=" + alternativeNames,
                                                "-keyout",
                                                mKey.string(),
                                                "-out",
                                                mCertificate.string()};
    Poco::Pipe output;
    Poco::ProcessHandle process = Poco::Process::launch("openssl", arguments, nullptr, &output, &output);
    Poco::PipeInputStream stream(output);
    std::ostringstream text;
    // The pipe carries both standard output and standard error, and it is read to its end before
    // waiting, so openssl cannot block on a full pipe.
    Poco::StreamCopier::copyStream(stream, text);
    if (process.wait() != 0)
        throw std::runtime_error("openssl could not make a test certificate: " + text.str());
}

} // namespace Kovalen::Test
