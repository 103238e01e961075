#include "collab/frames.hpp"

namespace kavrel::wsframe {

std::size_t write_header(Op op, std::uint64_t length, char* out) {
  auto* u = reinterpret_cast<unsigned char*>(out);
  u[0] = static_cast<unsigned char>(0x80u | static_cast<unsigned>(op));
  if (length < 126) {
    u[1] = static_cast<unsigned char>(length);
    return 2;
  }
  if (length <= 0xffff) {
    u[1] = 126;
    u[2] = static_cast<unsigned char>(length >> 8);
    u[3] = static_cast<unsigned char>(length);
    return 4;
  }
  u[1] = 127;
  for (int k = 0; k < 8; ++k) u[2 + k] = static_cast<unsigned char>(length >> (56 - 8 * k));
  return 10;
}

Reader::Start Reader::start_frame(const unsigned char* p, std::size_t n, std::size_t& header) {
  if (n < 2) return Start::more;
  const unsigned b0 = p[0], b1 = p[1];
  // No extension was agreed on in the handshake, so every reserved bit must be clear; and a
  // client masks every frame.
  if ((b0 & 0x70u) != 0 || (b1 & 0x80u) == 0) return Start::fault;
  const auto op = static_cast<Op>(b0 & 0x0fu);
  const bool fin = (b0 & 0x80u) != 0;
  std::uint64_t length = b1 & 0x7fu;
  std::size_t size = 2 + 4;
  if (length == 126) size += 2;
  if (length == 127) size += 8;
  if (n < size) return Start::more;
  if (length == 126) {
    length = (std::uint64_t{p[2]} << 8) | p[3];
    if (length < 126) return Start::fault;
  } else if (length == 127) {
    length = 0;
    for (int k = 0; k < 8; ++k) length = (length << 8) | p[2 + k];
    if ((length >> 63) != 0 || length <= 0xffff) return Start::fault;
  }
  switch (op) {
    case Op::continuation:
      if (!m_in_message) return Start::fault;
      break;
    case Op::text:
    case Op::binary:
      if (m_in_message) return Start::fault;
      m_in_message = true;
      break;
    case Op::close:
    case Op::ping:
    case Op::pong:
      if (!fin || length > m_control.size()) return Start::fault;
      m_control_len = 0;
      break;
    default:
      return Start::fault;
  }
  // A control frame may come between the fragments of a message; the message's state stays.
  m_op = op;
  m_fin = fin;
  m_left = length;
  std::memcpy(m_mask.data(), p + size - 4, 4);
  m_mask_pos = 0;
  m_in_frame = true;
  header = size;
  return Start::ok;
}

void Reader::unmask(char* p, std::size_t n) {
  if (n == 0) return;
  // Eight bytes at a time with the key turned to where this frame's payload has got to.
  std::array<unsigned char, 8> key8{};
  for (std::size_t k = 0; k < 8; ++k) key8[k] = m_mask[(m_mask_pos + k) & 3];
  std::uint64_t key;
  std::memcpy(&key, key8.data(), 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= key;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(static_cast<unsigned char>(p[i]) ^ key8[i & 7]);
  m_mask_pos = (m_mask_pos + n) & 3;
}

}  // namespace kavrel::wsframe
