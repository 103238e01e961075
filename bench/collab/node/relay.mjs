// The LAN room relay written the obvious way with ws: the same hello check, the same limits,
// and every text frame sent on to every other joined member. Nothing bounds what is queued for
// a member that stops reading; that is the point of comparison.
//
//   node relay.mjs [CODE]     prints {"port":N} once listening on 127.0.0.1, serves until stdin ends
import { timingSafeEqual } from 'node:crypto';
import { WebSocketServer } from 'ws';

const code = Buffer.from(process.argv[2] ?? '');
const members = new Set();
const badCode = '{"type":"error","error":"bad room code"}';

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 16 * 1024 * 1024 });

function passes(text) {
  let hello = {};
  try {
    const v = JSON.parse(text);
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) hello = v;
  } catch {
    // not JSON: an object without fields
  }
  const given = Buffer.from(typeof hello.code === 'string' ? hello.code : '');
  return hello.type === 'hello' && given.length === code.length && timingSafeEqual(given, code);
}

wss.on('connection', (ws) => {
  if (members.size > 31) {
    ws.terminate();
    return;
  }
  let joined = false;
  const helloTimer = setTimeout(() => ws.terminate(), 10000);
  ws.on('message', (data, isBinary) => {
    if (!joined) {
      clearTimeout(helloTimer);
      if (isBinary) return ws.terminate();
      if (!passes(data.toString())) {
        ws.send(badCode, () => ws.terminate());
        return;
      }
      joined = true;
      members.add(ws);
      return;
    }
    if (isBinary || data.length > 4194304) return;
    for (const m of members) if (m !== ws) m.send(data, { binary: false });
  });
  ws.on('close', () => {
    clearTimeout(helloTimer);
    members.delete(ws);
  });
  ws.on('error', () => {});
});

wss.on('listening', () => console.log(JSON.stringify({ port: wss.address().port })));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
