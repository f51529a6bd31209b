// Host names are looked up away from the event loop: a resolver that takes
// seconds (a DNS server that does not answer) never holds the loop, so every
// other client and link goes on meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "net/loop.h"

namespace net {

using LookupDone = std::function<void(bool found, std::uint32_t address, int error)>;

// Loop thread: turns a host into an address through the loop's resolver
// (setResolver; platform::resolveIPv4, the service's one resolver, by
// default). Dotted IPv4 text needs no resolver and is answered at once; a
// name is looked up on a thread of its own and done runs on the loop thread
// with the answer (never once the loop has stopped). error is the resolver's
// error number.
void lookUpHost(Loop& loop, const std::string& host, LookupDone done);

}  // namespace net
