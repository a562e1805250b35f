#pragma once

namespace Kovalen::Release
{

/** Turns SIGINT, SIGTERM and SIGHUP into a flag that the release steps poll, so that an
    interrupted run removes what it began instead of dying with a half-made release on disk.

    Install once from main before any work; the handlers are real functions (not SIG_IGN), so the
    tools we start get the default handling back when they are executed and a Ctrl-C at a password
    prompt ends them too. Any thread may poll.
*/
class Interruption
{
public:
    static void Install();

    static bool Requested();

    /** Throws ReleaseError("interrupted") once a signal has arrived. */
    static void ThrowIfRequested();
};

} // namespace Kovalen::Release
