#pragma once

#include "Log.h"
#include "LogCapture.h"

namespace Kovalen::Test
{

/** Destroys the process's logging engine and creates a fresh one (empty table unless
    UPDATER_LOG is set), so a test starts from a known state.
*/
inline CLog& FreshLogEngine()
{
    CLog::destroyInstance();
    return *CLog::getInstance();
}

} // namespace Kovalen::Test
