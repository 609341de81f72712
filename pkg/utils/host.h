// The host's identity, found once at start-up and read-only afterwards.
//
//   utils::Init();                      // in the process start, once
//   std::string ip = utils::Instance;   // "10.0.0.5", or "" when none
#pragma once

#include <string>

struct ifaddrs;

namespace tunvex::utils {

// The first non-loopback IPv4 address of the host's interfaces in dotted
// form (an IPv4-mapped IPv6 address counts); empty when there is none or
// the addresses cannot be listed. Not the data model's Instance record.
extern std::string Instance;
// The host's name; empty when it cannot be read.
extern std::string HostName;

// Fills Instance; logs "get addre failed, errr:%v" when the interface
// addresses cannot be listed.
void GetInstance();

// GetInstance's rule over a list of interface addresses: the first entry, in
// list order, whose address is IPv4 or IPv4-mapped IPv6 and outside
// 127.0.0.0/8, in dotted form; "" when there is none.
std::string FirstNonLoopbackIPv4(const ifaddrs* list);
// Fills HostName; logs "get hostname err %v" when it cannot be read.
void GetHostName();

// The package start-up: GetInstance, then GetHostName. Call once, before
// other threads read the identity.
void Init();

}  // namespace tunvex::utils
