/*
 * Builds and parses WebSocket frames. write_length holds the length encoding that write_header
 * (server frames) and client_frame (masked frames) share. apply_mask is what client_frame masks
 * with, and what Reader::unmask calls with a key offset carried across pieces. start_frame checks
 * one header and sets the reader state (op, fin, bytes left, key, message flag) that Reader::feed
 * then drains until the frame's bytes run out. check_close and close_answer judge a peer's close
 * body and pick the body to echo.
 */
#include "lib/wsframe.hpp"

#include <shell/utf8.hpp>

namespace kavrel::wsframe {

namespace {

// The length bytes after the first byte; `mask_bit` is 0x80 for a masked frame.
std::size_t write_length(std::uint64_t length, unsigned mask_bit, unsigned char* u) {
  // Lengths up to 125 fit in the seven low bits: a masked 5-byte payload gives 0x85 and one byte.
  if (length < 126) {
    u[0] = static_cast<unsigned char>(mask_bit | length);
    return 1;
  }
  // 126 marks a 16-bit big-endian length: 300 gives 126, 0x01, 0x2c.
  if (length <= 0xffff) {
    u[0] = static_cast<unsigned char>(mask_bit | 126);
    u[1] = static_cast<unsigned char>(length >> 8);
    u[2] = static_cast<unsigned char>(length);
    return 3;
  }
  // 127 marks a 64-bit big-endian length, most significant byte first (shift 56 for k = 0).
  u[0] = static_cast<unsigned char>(mask_bit | 127);
  for (int k = 0; k < 8; ++k) u[1 + k] = static_cast<unsigned char>(length >> (56 - 8 * k));
  return 9;
}

}  // namespace

std::size_t write_header(Op op, std::uint64_t length, char* out) {
  auto* u = reinterpret_cast<unsigned char*>(out);
  // 0x80 sets the final-frame bit, and the opcode fills the low four bits.
  u[0] = static_cast<unsigned char>(0x80u | static_cast<unsigned>(op));
  return 1 + write_length(length, 0, u + 1);
}

std::string client_frame(Op op, std::string_view payload, const MaskKey& key) {
  // Room for the longest header plus the four key bytes.
  std::array<unsigned char, max_header + 4> head{};
  head[0] = static_cast<unsigned char>(0x80u | static_cast<unsigned>(op));
  std::size_t n = 1 + write_length(payload.size(), 0x80u, head.data() + 1);
  std::memcpy(head.data() + n, key.data(), 4);
  n += 4;
  std::string out;
  out.reserve(n + payload.size());
  out.append(reinterpret_cast<const char*>(head.data()), n);
  out.append(payload);
  // The payload is masked in the output string itself, from key byte 0 because the cycle starts
  // with the payload.
  apply_mask(out.data() + n, payload.size(), key, 0);
  return out;
}

void apply_mask(char* p, std::size_t n, const MaskKey& mask, std::size_t pos) {
  if (n == 0) return;
  // Eight bytes at a time with the key turned to where the payload has got to.
  std::array<unsigned char, 8> key8{};
  // Rotates the key to the offset pos: with pos 3, key8 is k3 k0 k1 k2 k3 k0 k1 k2. Since 8 is a
  // multiple of 4, the same word fits every 8-byte block.
  for (std::size_t k = 0; k < 8; ++k) key8[k] = mask[(pos + k) & 3];
  std::uint64_t key;
  // Copying bytes keeps buffer order, so the XOR is the same on any endianness.
  std::memcpy(&key, key8.data(), 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= key;
    std::memcpy(p + i, &v, 8);
  }
  // The tail starts at a multiple of 8, so key8[i & 7] continues the same cycle.
  for (; i < n; ++i) p[i] = static_cast<char>(static_cast<unsigned char>(p[i]) ^ key8[i & 7]);
}

bool is_valid_close_code(unsigned code) {
  // Inside 1000 to 1014 only 1004 to 1006 are refused; 1015 and anything else under 3000 fail the
  // range check below.
  if (code >= 1000 && code <= 1014) return code < 1004 || code > 1006;
  return code >= 3000 && code <= 4999;
}

CloseBody check_close(std::string_view body) {
  if (body.empty()) return CloseBody::empty;
  if (body.size() < 2) return CloseBody::bad_size;
  const unsigned code =
      (static_cast<unsigned char>(body[0]) << 8u) | static_cast<unsigned char>(body[1]);
  if (!is_valid_close_code(code)) return CloseBody::bad_code;
  if (!shell::is_valid_utf8(body.substr(2))) return CloseBody::bad_reason;
  return CloseBody::valid;
}

std::string_view close_answer(std::string_view body) {
  static constexpr char protocol_error[] = {'\x03', '\xea'};  // 1002
  switch (check_close(body)) {
    case CloseBody::empty:
      // An empty close is answered with an empty one.
      return body;
    case CloseBody::valid:
      // Echoes the status and drops the reason.
      return body.substr(0, 2);
    case CloseBody::bad_size:
    case CloseBody::bad_code:
    case CloseBody::bad_reason:
      break;
  }
  return {protocol_error, 2};
}

Reader::Start Reader::start_frame(const unsigned char* p, std::size_t n, std::size_t& header) {
  // Start::more consumes nothing, so feed returns and these bytes must be fed again with more
  // after them.
  if (n < 2) return Start::more;
  const unsigned b0 = p[0], b1 = p[1];
  if ((b0 & 0x70u) != 0) return fail(Fault::reserved_bits);
  // A client masks every frame, a server none.
  const bool masked = (b1 & 0x80u) != 0;
  if (masked != (m_role == Role::server)) return fail(Fault::masking);
  const auto op = static_cast<Op>(b0 & 0x0fu);
  const bool fin = (b0 & 0x80u) != 0;
  std::uint64_t length = b1 & 0x7fu;
  // Two bytes, plus four for the key when masked, plus the extended length.
  std::size_t size = masked ? 2 + 4 : 2;
  if (length == 126) size += 2;
  if (length == 127) size += 8;
  if (n < size) return Start::more;
  if (length == 126) {
    length = (std::uint64_t{p[2]} << 8) | p[3];
    // The 16-bit form must carry at least 126, or the shorter form should have been used.
    if (length < 126) return fail(Fault::length_form);
  } else if (length == 127) {
    length = 0;
    for (int k = 0; k < 8; ++k) length = (length << 8) | p[2 + k];
    if ((length >> 63) != 0 || length <= 0xffff) return fail(Fault::length_form);
  }
  switch (op) {
    case Op::continuation:
      if (!m_in_message) return fail(Fault::continuation);
      break;
    case Op::text:
    case Op::binary:
      if (m_in_message) return fail(Fault::data_frame);
      m_in_message = true;
      break;
    case Op::close:
    case Op::ping:
    case Op::pong:
      if (!fin) return fail(Fault::control_fragment);
      if (length > m_control.size()) return fail(Fault::control_size);
      // A control body is gathered from the start into m_control, which holds at most 125 bytes as
      // checked above.
      m_control_len = 0;
      break;
    default:
      return fail(Fault::opcode);
  }
  // A control frame may come between the fragments of a message; the message's state stays.
  m_op = op;
  m_fin = fin;
  m_left = length;
  // The key is the header's last four bytes.
  if (masked) std::memcpy(m_mask.data(), p + size - 4, 4);
  // The key cycle restarts with each frame.
  m_mask_pos = 0;
  m_in_frame = true;
  header = size;
  return Start::ok;
}

void Reader::unmask(char* p, std::size_t n) {
  // A client reader gets unmasked frames and has nothing to undo.
  if (m_role == Role::client || n == 0) return;
  apply_mask(p, n, m_mask, m_mask_pos);
  // Keeps the offset for the next piece: 6 bytes from offset 0 leave offset 2.
  m_mask_pos = (m_mask_pos + n) & 3;
}

}  // namespace kavrel::wsframe
