/*
 * Walks the getifaddrs list once and formats the packet-level addresses it keeps into the caller's
 * vector.
 */
#include "runtime/network_interface_enumerator.h"

#include <ace/Log_Msg.h>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

bool Network_Interface_Enumerator::get_all_mac_addr(std::vector<std::string> &macs)
{
  macs.clear();
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list network interfaces: %m\n")));
    return false;
  }
  for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next)
  {
    // ifa_addr can be null. An interface appears once per address family; only its AF_PACKET entry
    // carries the hardware address.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || (entry->ifa_flags & IFF_LOOPBACK))
      continue;
    const sockaddr_ll *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
    // Skips link types whose address is not six bytes long.
    if (link->sll_halen != 6 || std::all_of(link->sll_addr, link->sll_addr + 6, [](unsigned char b) { return b == 0; }))
      continue;
    // Six pairs and five colons make 17 characters, plus the NUL.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", link->sll_addr[0], link->sll_addr[1],
                  link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
    // Interfaces sharing an address, such as a VLAN and its parent, give one entry.
    if (std::find(macs.begin(), macs.end(), text) == macs.end())
      macs.push_back(text);
  }
  ::freeifaddrs(list);
  return true;
}
