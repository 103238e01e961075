// A loopback stand-in for the AIS stream service: a TLS WebSocket server that records each
// connection's subscription and then streams the messages the test hands it. The few lines of
// RFC 6455 are written out here rather than taken from a WebSocket library because the test
// checks how many frames the subscription came in, which libraries join before anyone sees.
import { createHash } from 'node:crypto';
import { createServer } from 'node:tls';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload) {
  const body = Buffer.from(payload);
  let head;
  if (body.length < 126) head = Buffer.from([0x80 | opcode, body.length]);
  else if (body.length < 65536) head = Buffer.from([0x80 | opcode, 126, body.length >> 8, body.length & 255]);
  else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([head, body]);
}

// Reads the client's frames (always masked) from a growing buffer; fragments are joined.
function frameReader(onMessage, onControl) {
  let buf = Buffer.alloc(0);
  let parts = [];
  return (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (buf.length < 2) return;
      const fin = (buf[0] & 0x80) !== 0;
      const opcode = buf[0] & 0x0f;
      let len = buf[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        at = 10;
      }
      const masked = (buf[1] & 0x80) !== 0;
      const end = at + (masked ? 4 : 0) + len;
      if (buf.length < end) return;
      const mask = masked ? buf.subarray(at, at + 4) : null;
      const payload = Buffer.from(buf.subarray(end - len, end));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      buf = buf.subarray(end);
      if (opcode >= 8) {
        onControl(opcode, payload);
        continue;
      }
      parts.push(payload);
      if (fin) {
        onMessage(Buffer.concat(parts).toString('utf8'), parts.length);
        parts = [];
      }
    }
  };
}

/**
 * Starts the service on host:port with the given certificate. `connections` lists, per
 * connection: its subscriptions (parsed, with the number of frames each came in), whether
 * the relay closed it, and a send(messages) that streams message objects to it.
 */
export async function startAisService({ host = '127.0.0.1', port = 443, key, cert }) {
  const connections = [];
  const sockets = new Set();
  const server = createServer({ key, cert }, (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let handshake = Buffer.alloc(0);
    const conn = { subscriptions: [], closedByRelay: false, ended: false, send: () => {} };
    const onData = (chunk) => {
      handshake = Buffer.concat([handshake, chunk]);
      const headEnd = handshake.indexOf('\r\n\r\n');
      if (headEnd < 0) return;
      const head = handshake.subarray(0, headEnd).toString('latin1');
      const rest = handshake.subarray(headEnd + 4);
      socket.off('data', onData);
      const wsKey = /^sec-websocket-key:\s*(.+)$/im.exec(head)?.[1]?.trim();
      if (!/^GET \/v0\/stream HTTP\/1\.1/.test(head) || !wsKey) {
        socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      const accept = createHash('sha1').update(wsKey + GUID).digest('base64');
      socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
      connections.push(conn);
      conn.send = (messages) => {
        if (conn.ended) return;
        for (const m of messages) socket.write(frame(1, JSON.stringify(m)));
      };
      const read = frameReader(
        (text, frames) => {
          let parsed = null;
          try {
            parsed = JSON.parse(text);
          } catch {
            // kept as null: the test fails on it
          }
          conn.subscriptions.push({ text, parsed, frames });
        },
        (opcode, payload) => {
          if (opcode === 8) {
            conn.closedByRelay = true;
            conn.ended = true;
            socket.end(frame(8, payload));
          } else if (opcode === 9) {
            socket.write(frame(10, payload));
          }
        },
      );
      socket.on('data', read);
      if (rest.length) read(rest);
    };
    socket.on('data', onData);
    socket.on('end', () => (conn.ended = true));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  return {
    connections,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}
