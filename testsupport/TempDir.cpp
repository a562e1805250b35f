#include "TempDir.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "SquashFsImage.h"

namespace Kovalen::Test
{

TempDir::TempDir()
{
    std::string pattern = (boost::filesystem::temp_directory_path() / "updater-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    mPath = buffer.data();
}

TempDir::~TempDir()
{
    // A test that stopped half-way may have left an image mounted in here; removing the folder
    // would then fail and leave the mount behind for good.
    SquashFsImage::UnmountAllIn(mPath);
    boost::system::error_code error;
    boost::filesystem::remove_all(mPath, error);
}

void WriteFile(const boost::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace Kovalen::Test
