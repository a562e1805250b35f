// Throughput of the installer checksum on one file: Check::ComputeChecksum (OpenSSL's MD5 through
// Poco::Crypto) against Poco::MD5Engine fed the same 8 KiB reads. Usage: checksum_bench FILE [RUNS]
#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "Check.h"

namespace
{

// Reads the file in blocks of kMD5BufferSize. When the last block is short, read returns false but
// gcount is nonzero, so the tail is still hashed. On the next pass read fails at once and gcount
// is 0, which ends the loop.
std::string PocoMd5(const std::string& path)
{
    Poco::MD5Engine engine;
    std::ifstream in(path, std::ios::binary);
    const std::unique_ptr<char[]> buffer(new char[Kovalen::UpdateManager::Check::kMD5BufferSize]);
    while (in.read(buffer.get(), Kovalen::UpdateManager::Check::kMD5BufferSize) || in.gcount() > 0)
        engine.update(buffer.get(), static_cast<unsigned>(in.gcount()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// The assignment to result is inside the timed span, so the figure covers producing the string as
// well as hashing.
template <typename F>
double Seconds(F&& run, std::string& result)
{
    const auto start = std::chrono::steady_clock::now();
    result = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    // atoi gives 0 for a non-number, so nothing is printed.
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // Used to compute MB/s as bytes / seconds / 1e6: 200,000,000 bytes in 0.5 s shows 400.
    const double size = static_cast<double>(Kovalen::UpdateManager::Check::ComputeSize(path));
    for (int i = 0; i < runs; ++i)
    {
        std::string checksum;
        std::string poco;
        // In each run ComputeChecksum reads the file first and PocoMd5 second.
        const double ours =
            Seconds([&] { return Kovalen::UpdateManager::Check::ComputeChecksum(path); }, checksum);
        const double reference = Seconds([&] { return PocoMd5(path); }, poco);
        std::printf("ComputeChecksum %.3f s (%.0f MB/s) %s | Poco::MD5Engine %.3f s (%.0f MB/s) %s\n", ours,
                    size / ours / 1e6, checksum.c_str(), reference, size / reference / 1e6, poco.c_str());
    }
    return 0;
}
