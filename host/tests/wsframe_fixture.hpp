#pragma once
// Hand-made WebSocket frames and a reader handler that logs what it is handed, for the frame
// layer's tests on either side of a connection.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/wsframe.hpp"

namespace wsframe_fixture {

using kavrel::wsframe::Op;

// One frame with the given first byte, the length in its shortest form unless `length_bytes`
// forces 0, 2 or 8 extra bytes. A client's frame (`masked`) carries the fixed key 12 34 56 78.
inline std::string frame(unsigned first_byte, std::string_view payload, bool masked,
                         int length_bytes = -1) {
  std::string f(1, static_cast<char>(first_byte));
  const auto n = payload.size();
  const int lb = length_bytes >= 0 ? length_bytes : n < 126 ? 0 : n <= 0xffff ? 2 : 8;
  const unsigned mask_bit = masked ? 0x80 : 0;
  if (lb == 0) f.push_back(static_cast<char>(mask_bit | n));
  if (lb == 2) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  }
  if (lb == 8) {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int k = 0; k < 8; ++k) f.push_back(static_cast<char>(std::uint64_t{n} >> (56 - 8 * k)));
  }
  if (!masked) return f.append(payload);
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// Records what the reader hands on, one line per event.
struct Log {
  std::vector<std::string> events;
  std::string body;
  bool message_start(bool text) {
    events.push_back(text ? "text" : "binary");
    body.clear();
    return true;
  }
  bool data(const char* p, std::size_t n) {
    body.append(p, n);
    return true;
  }
  bool message_end() {
    events.push_back("end:" + body);
    return true;
  }
  bool control(Op op, std::string_view b) {
    events.push_back(std::string(op == Op::ping ? "ping:" : op == Op::pong ? "pong:" : "close:") +
                     std::string(b));
    return true;
  }
};

}  // namespace wsframe_fixture
