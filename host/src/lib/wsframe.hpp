#pragma once
// WebSocket framing once the opening handshake is done, for either side of a connection: the LAN
// relay serves its members, the AIS relay is a client of the stream service. Both parse frames
// themselves so that one read of the socket serves every frame it holds (payloads are unmasked
// in place in the read buffer), while a general WebSocket stream reads one message per call.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kavrel::wsframe {

enum class Op : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// The side of the connection that reads: a server's peer masks every frame, a client's never
// does.
enum class Role : std::uint8_t { server, client };

using MaskKey = std::array<unsigned char, 4>;

// The longest header of a frame a server writes: two bytes and a 64-bit length.
inline constexpr std::size_t max_header = 10;

// Writes the header of one final, unmasked frame into `out`; answers its length.
std::size_t write_header(Op op, std::uint64_t length, char* out);

// One final frame as a client sends it: the header, the key and the payload masked with it.
std::string client_frame(Op op, std::string_view payload, const MaskKey& key);

// XORs `n` bytes with the key, starting at byte `pos` of the key's cycle.
void apply_mask(char* p, std::size_t n, const MaskKey& key, std::size_t pos);

// Whether a close frame may carry this status on the wire: the protocol's own codes less those
// reserved (1004) or meant only for an endpoint's own reports (1005, 1006, 1015), the codes
// registered since (up to 1014), and the ranges for libraries and applications (3000 to 4999).
bool is_valid_close_code(unsigned code);

// What a close frame's body is: none, a status that may be sent with a UTF-8 reason, or one of
// the faults a peer may not send (one byte, a status that may not be sent, a reason that is not
// UTF-8).
enum class CloseBody { empty, valid, bad_size, bad_code, bad_reason };
CloseBody check_close(std::string_view body);

// The body of the close frame that answers a peer's close with `body`: none for none, its status
// for a valid one, and 1002 (protocol error) for a body a peer may not send (one byte, a status
// that may not be sent, a reason that is not UTF-8). Points into `body` or into static storage.
std::string_view close_answer(std::string_view body);

// What a reader hands on, in stream order. Each callback answers whether to go on parsing.
//   bool message_start(bool text)              a text or binary message begins
//   bool data(const char* p, std::size_t n)    the next unmasked bytes of that message
//   bool message_end()                         its last frame is done
//   bool control(Op op, std::string_view body) a whole ping, pong or close frame
template <class H>
concept Handler = requires(H h, const char* p, std::size_t n, std::string_view s) {
  { h.message_start(true) } -> std::same_as<bool>;
  { h.data(p, n) } -> std::same_as<bool>;
  { h.message_end() } -> std::same_as<bool>;
  { h.control(Op::ping, s) } -> std::same_as<bool>;
};

// The protocol faults a reader can meet; the first one ends the parse for good.
enum class Fault : std::uint8_t {
  none,
  reserved_bits,     // no extension was agreed on, so every reserved bit must be clear
  masking,           // a frame masked the wrong way for the peer's side
  opcode,            // an opcode with no meaning
  control_fragment,  // a ping, pong or close split over frames
  control_size,      // a control frame over 125 bytes
  continuation,      // a continuation with no message to continue
  data_frame,        // a new message inside another
  length_form,       // a length not in its shortest form, or with the top bit set
};

// Frames from the peer, fed in pieces of any size.
class Reader {
 public:
  explicit Reader(Role role = Role::server) : m_role(role) {}

  struct Fed {
    std::size_t used = 0;  // bytes consumed; the rest has to be fed again with more after it
    bool ok = true;        // false: a protocol fault
    Fault fault = Fault::none;
  };

  // Unmasks payloads in place, so `p` must be writable. Stops early when a callback says so.
  template <Handler H>
  Fed feed(char* p, std::size_t n, H& h);

  // Whether the parse stopped in the middle of a message (for the fault of a message cut off).
  bool in_message() const { return m_in_message; }

 private:
  enum class Start { ok, more, fault };
  Start start_frame(const unsigned char* p, std::size_t n, std::size_t& header);
  Start fail(Fault f) {
    m_fault = f;
    return Start::fault;
  }
  void unmask(char* p, std::size_t n);

  Role m_role;
  bool m_in_frame = false;
  bool m_in_message = false;
  bool m_fin = false;
  Op m_op = Op::continuation;
  Fault m_fault = Fault::none;
  std::uint64_t m_left = 0;
  MaskKey m_mask{};
  std::size_t m_mask_pos = 0;
  std::array<char, 125> m_control{};
  std::size_t m_control_len = 0;

  static bool is_control(Op op) { return (static_cast<unsigned>(op) & 8u) != 0; }
};

template <Handler H>
Reader::Fed Reader::feed(char* p, std::size_t n, H& h) {
  Fed r;
  std::size_t& i = r.used;
  for (;;) {
    if (!m_in_frame) {
      std::size_t header = 0;
      switch (start_frame(reinterpret_cast<const unsigned char*>(p + i), n - i, header)) {
        case Start::more:
          return r;
        case Start::fault:
          r.ok = false;
          r.fault = m_fault;
          return r;
        case Start::ok:
          break;
      }
      i += header;
      if (m_op == Op::text || m_op == Op::binary) {
        if (!h.message_start(m_op == Op::text)) return r;
      }
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, n - i));
    unmask(p + i, take);
    const bool control = is_control(m_op);
    bool go_on = true;
    if (control) {
      std::memcpy(m_control.data() + m_control_len, p + i, take);
      m_control_len += take;
    } else if (take > 0) {
      go_on = h.data(p + i, take);
    }
    i += take;
    m_left -= take;
    if (m_left > 0) return r;  // the rest of this frame is still to come
    m_in_frame = false;
    if (control) {
      go_on = h.control(m_op, std::string_view(m_control.data(), m_control_len)) && go_on;
    } else if (m_fin) {
      m_in_message = false;
      go_on = h.message_end() && go_on;
    }
    if (!go_on) return r;
  }
}

}  // namespace kavrel::wsframe
