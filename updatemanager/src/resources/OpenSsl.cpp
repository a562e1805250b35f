#include "OpenSsl.h"

#include <Poco/Net/SSLManager.h>

namespace Kovalen::UpdateManager::OpenSsl
{

void KeepInitialised()
{
    // A reference taken once and never given back: the count never returns to zero, so neither
    // the set-up nor the tear-down ever runs again, on any thread.
    static bool sInitialised = []
    {
        Poco::Net::initializeSSL();
        return true;
    }();
    (void)sInitialised;
}

} // namespace Kovalen::UpdateManager::OpenSsl
