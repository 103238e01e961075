// Hosts one LAN room relay on 127.0.0.1 with the room code given as the only argument (none:
// the empty code), prints {"port":N} on one line once it listens, and stops when its standard
// input closes, so that a test that dies takes the relay with it.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <iostream>
#include <string>

#include "collab/collab.hpp"
#include "shell/runtime.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: collab_relay_runner [code]\n";
    return 2;
  }
  const std::string code = argc == 2 ? argv[1] : "";
  shell::Runtime runtime(2, 1);
  tcp::acceptor acceptor(runtime.executor());
  acceptor.open(tcp::v4());
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(128);
  std::cout << R"({"port":)" << acceptor.local_endpoint().port() << "}" << std::endl;
  auto [stop_tx, stop_rx] = shell::OneShot<kavrel::CollabStop>::make(runtime.executor());
  asio::co_spawn(asio::make_strand(runtime.executor()),
                 kavrel::collab_accept_loop(std::move(acceptor), code, std::move(stop_rx)),
                 asio::detached);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  stop_tx.send(kavrel::CollabStop{});
  // Sessions still open end with the process; nothing of theirs needs an orderly shutdown.
  std::_Exit(0);
}
