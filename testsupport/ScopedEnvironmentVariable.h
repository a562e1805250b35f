#pragma once

#include <optional>
#include <string>

namespace Kovalen::Test
{

/** Sets an environment variable for the lifetime of the object and restores the earlier value
    (or its absence) afterwards. Not thread-safe: use it while no other thread reads the
    environment, which in practice means at the start of a test.
*/
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable(std::string name, const std::string& value);
    ~ScopedEnvironmentVariable();

    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string mName;
    std::optional<std::string> mPrevious;
};

} // namespace Kovalen::Test
