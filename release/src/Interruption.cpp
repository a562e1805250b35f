/*
 * Records the last of SIGINT, SIGTERM or SIGHUP in a flag that Requested and ThrowIfRequested
 * poll.
 */
#include "Interruption.h"

#include <signal.h>

#include "ReleaseError.h"

namespace Kovalen::Release
{

namespace
{

// A handler may portably write only a volatile sig_atomic_t. Zero means no signal yet, and nothing
// resets it.
volatile sig_atomic_t sSignal = 0;

void OnSignal(int signalNumber)
{
    sSignal = signalNumber;
}

} // namespace

void Interruption::Install()
{
    struct sigaction action
    {
    };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signalNumber, &action, nullptr);
}

bool Interruption::Requested()
{
    return sSignal != 0;
}

void Interruption::ThrowIfRequested()
{
    if (Requested())
        throw ReleaseError("interrupted");
}

} // namespace Kovalen::Release
