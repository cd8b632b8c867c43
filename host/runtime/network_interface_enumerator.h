#ifndef HOST_RUNTIME_NETWORK_INTERFACE_ENUMERATOR_H
#define HOST_RUNTIME_NETWORK_INTERFACE_ENUMERATOR_H

#include <string>
#include <vector>

// This machine's network interfaces.
class Network_Interface_Enumerator
{
public:
  // The hardware addresses of the interfaces other than loopback, as vSphere
  // writes a network adapter's: six lower-case hex pairs joined by ':'
  // ("00:50:56:8a:01:02"); addresses of all zeros are left out. False when
  // the interfaces cannot be read.
  static bool get_all_mac_addr(std::vector<std::string> &macs);
};

#endif
