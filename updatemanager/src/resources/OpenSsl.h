#pragma once

namespace Kovalen::UpdateManager::OpenSsl
{

/** Sets the crypto and TLS libraries up on first call and keeps them set up until the process
    ends. Every user of OpenSSL in the library (digests, TLS sessions) calls it first: the
    libraries' own set-up is reference-counted per object, and threads that create and destroy
    those objects at the same time would otherwise tear down what another thread is using.
    Any thread may call it; it blocks only while the first call works. Never fails.
*/
void KeepInitialised();

} // namespace Kovalen::UpdateManager::OpenSsl
