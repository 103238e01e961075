// Hosts one LAN room relay on 127.0.0.1 with the room code given as the only argument (none:
// the empty code), prints {"port":N} on one line once it listens, and stops when its standard
// input closes, so that a test that dies takes the relay with it.
#include <iostream>
#include <string>

#include "../support/relay_process.hpp"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: collab_relay_runner [code]\n";
    return 2;
  }
  test_support::serve_relay_until_input_closes(2, argc == 2 ? argv[1] : "");
}
