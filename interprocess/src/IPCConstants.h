#pragma once

namespace Kovalen::IPC
{

/** Prefix of a service name: the service of server "X" is kMacDomainName + "X". */
inline constexpr const char* kMacDomainName = "com.Kovalen.";

/** Dictionary key of the sender's name in a request. */
inline constexpr const char* kPropertySource = "source";

/** Dictionary key of the payload, in requests and replies. */
inline constexpr const char* kPropertyMessage = "message";

} // namespace Kovalen::IPC
