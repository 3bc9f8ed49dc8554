// Why the open of a reader behind the network failed, for tavor's message:
// the library reports only that it failed (-11), so the server is tried once
// more, the way the open reaches it, without sending it anything.
#pragma once

#include <string>

namespace tavor::network {

// True when `port` names a network port ("rfc2217://..." or "socket://...",
// in any case).
bool IsNetworkPort(const std::string& port);

// The most likely cause, in a sentence without a full stop: a malformed
// string, no server listening, no answer, a server that closes the
// connection at once (with the first line it sent, cleaned to printable
// text), or one that keeps it but did not agree the options.
std::string OpenFailureCause(const std::string& port);

}  // namespace tavor::network
