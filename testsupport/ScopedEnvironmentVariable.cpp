/*
 * Saves the variable's earlier value on construction and, on destruction, writes it back, or
 * unsets the variable when there was none.
 */
#include "ScopedEnvironmentVariable.h"

#include <cstdlib>

namespace Kovalen::Test
{

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::string& value)
    : mName(std::move(name))
{
    // Null means unset, which leaves mPrevious empty.
    if (const char* previous = std::getenv(mName.c_str()))
        mPrevious = previous;
    ::setenv(mName.c_str(), value.c_str(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (mPrevious)
    {
        ::setenv(mName.c_str(), mPrevious->c_str(), 1);
    }
    else
    {
        ::unsetenv(mName.c_str());
    }
}

} // namespace Kovalen::Test
