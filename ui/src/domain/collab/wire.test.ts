// The session's typed reading of what parseWire gives: each kind's fields checked and cut to size.

import { MAX_NODE_LENGTH, parseWire } from './crdt';
import { readMessage } from './wire';

const read = (message: object) => readMessage(parseWire(JSON.stringify(message))!);

describe('readMessage', () => {
  it.each<[string, object]>([
    ['a knock, which no receiver reads', { type: 'knock' }],
    ['a kind not listed', { type: 'sync', room: 'r' }],
    ['a room that is not text', { type: 'need', room: 5, seen: {} }],
    ['a room of null', { type: 'error', room: null, error: 'x' }],
    ['a hello without a replica id', { type: 'hello', room: 'r', user: 'U', seen: {} }],
    ['a hello whose replica id is too long', { type: 'hello', node: 'n'.repeat(MAX_NODE_LENGTH + 1), seen: {} }],
    ['a presence whose replica id is a number', { type: 'presence', node: 7, at: 1 }],
    ['a presence without a time', { type: 'presence', node: 'n', user: 'U' }],
    ['a presence whose time is text', { type: 'presence', node: 'n', at: '1' }],
  ])('gives nothing for %s', (_name, message) => {
    expect(read(message)).toBeUndefined();
  });

  it.each<[string, object, object]>([
    ['ops with a list, the ops left for apply to check', { type: 'ops', room: 'r', ops: [{ junk: true }] }, { type: 'ops', room: 'r', ops: [{ junk: true }] }],
    [
      'a hello, the access code dropped',
      { type: 'hello', code: '', room: 'r', node: 'n'.repeat(MAX_NODE_LENGTH), user: 'U', seen: { n: { ms: 1, c: 0, node: 'n' } } },
      { type: 'hello', room: 'r', node: 'n'.repeat(MAX_NODE_LENGTH), user: 'U', seen: { n: { ms: 1, c: 0, node: 'n' } } },
    ],
    [
      'a hello with an odd name and vector',
      { type: 'hello', node: 'n', user: 42, seen: [{ ms: 1 }] },
      { type: 'hello', node: 'n', user: '', seen: {} },
    ],
    ['a need without a vector', { type: 'need', room: 'r' }, { type: 'need', room: 'r', seen: {} }],
    [
      'a presence, long texts cut',
      { type: 'presence', room: 'r', node: 'n', user: 'u'.repeat(300), color: '#123abc', selected: 'X'.repeat(300), at: -5 },
      { type: 'presence', room: 'r', node: 'n', user: 'u'.repeat(200), color: '#123abc', selected: 'X'.repeat(200), at: -5 },
    ],
    [
      'a presence with a colour that is no colour and no selection',
      { type: 'presence', node: 'n', color: 'url(http://x/)', selected: 7, at: 1 },
      { type: 'presence', node: 'n', user: '', selected: null, at: 1 },
    ],
    ['an error', { type: 'error', error: 'bad room code' }, { type: 'error', error: 'bad room code' }],
    ['an error whose text is a number', { type: 'error', error: 7 }, { type: 'error', error: '' }],
    [
      'an error, controls and direction marks left out',
      { type: 'error', error: 'bad\u0007 \u202eroom\u2066 code\u009b\n' },
      { type: 'error', error: 'bad room code' },
    ],
  ])('reads %s', (_name, message, expected) => {
    expect(read(message)).toStrictEqual(expected);
  });
});
