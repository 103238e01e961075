#pragma once
// The body of a process that hosts one LAN room relay for a test or a benchmark in another
// process: it listens on 127.0.0.1 at a free port, prints {"port":N} on one line once it does,
// and ends when its standard input closes, so that a caller that dies takes the relay with it.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <iostream>
#include <shell/runtime.hpp>
#include <string>

#include "collab/collab.hpp"

namespace test_support {

[[noreturn]] inline void serve_relay_until_input_closes(unsigned workers, std::string code) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  shell::Runtime runtime(workers, 1);
  tcp::acceptor acceptor(runtime.executor());
  acceptor.open(tcp::v4());
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(128);
  std::cout << R"({"port":)" << acceptor.local_endpoint().port() << "}" << std::endl;
  auto [stop_tx, stop_rx] = shell::make_channel<kavrel::CollabStop>(runtime.executor());
  asio::co_spawn(asio::make_strand(runtime.executor()),
                 kavrel::collab_accept_loop(std::move(acceptor), std::move(code), std::move(stop_rx)),
                 asio::detached);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  stop_tx.send(kavrel::CollabStop{});
  // Sessions still open end with the process; nothing of theirs needs an orderly shutdown.
  std::_Exit(0);
}

}  // namespace test_support
