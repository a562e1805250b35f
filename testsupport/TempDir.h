#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Kovalen::Test
{

/** A fresh folder under the system's temporary folder, removed with everything in it when the
    object is destroyed; a disk image still mounted in it is unmounted first.
*/
class TempDir
{
public:
    TempDir();
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& Path() const { return mPath; }

    /** Path() / name. */
    boost::filesystem::path operator/(const std::string& name) const { return mPath / name; }

private:
    boost::filesystem::path mPath;
};

/** Writes bytes to a file, replacing it. Throws std::runtime_error on failure. */
void WriteFile(const boost::filesystem::path& path, const std::string& bytes);

/** Reads a whole file; throws std::runtime_error when it cannot be opened. */
std::string ReadFile(const boost::filesystem::path& path);

} // namespace Kovalen::Test
