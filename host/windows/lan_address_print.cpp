// Prints what the Linux implementation answers as this machine's LAN address.
#include <cstdio>

#include "platform/lan_address.hpp"

int main() {
  std::puts(kavrel::platform::lan_ipv4_address().c_str());
  return 0;
}
