// The four ways a room's frames can travel, each set up for tests on this machine only: memory,
// the engine's broadcast channel, the real LAN relay (the C++ program of the test build, started
// here on loopback) and a loopback stand-in of the hosted service driven by its official client.

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { createInterface } from 'node:readline';
import WebSocket from 'ws';
import type { CollabTransport } from '../../../services/ports';
import { deriveRoomKeys } from '../../../services/roomCrypto';
import { BroadcastTransport } from '../broadcast';
import { knock, relayHello } from '../frames';
import { LanTransport, type SocketLike } from '../lan';
import { MemoryHub, type MemoryTransport } from '../memory';
import { SealedTransport } from '../sealed';
import { SupabaseTransport } from '../supabase';
import { RealtimeFake } from './realtimeFake';

export interface Rig {
  readonly name: string;
  /** Prepares what the room needs (a relay, a fake service) for one access proof. */
  setup(proof: string): Promise<void>;
  /** A new member's transport in the room of the proof given to setup. */
  transport(): CollabTransport;
  /** A member of a different room beside it. */
  stranger(): Promise<CollabTransport>;
  /**
   * Cuts a transport of this rig off as a network blip would, resolving once it has reported
   * "closed"; it connects again on its own (on the LAN, its own reconnection a second later).
   */
  blip?(t: CollabTransport, whileAway: () => Promise<void>): Promise<void>;
  teardown(): Promise<void>;
}

/** Where the test build puts the relay runner; KAVREL_RELAY_RUNNER names another. */
export function relayRunnerPath(): string | undefined {
  const given = process.env['KAVREL_RELAY_RUNNER'];
  const candidates = given ? [given] : [resolve(__dirname, '../../../../../build/test/host/tests/relay_runner/collab_relay_runner')];
  return candidates.find((p) => existsSync(p));
}

export class RelayProcess {
  private constructor(
    private readonly child: ChildProcess,
    readonly url: string,
  ) {}

  static async start(code: string): Promise<RelayProcess> {
    const path = relayRunnerPath();
    if (!path) throw new Error('the relay runner was not built (build/test/host/tests/relay_runner)');
    const child = spawn(path, [code], { stdio: ['pipe', 'pipe', 'inherit'] });
    const line = await new Promise<string>((ok, fail) => {
      const rl = createInterface({ input: child.stdout! });
      rl.once('line', (l) => {
        rl.close();
        ok(l);
      });
      child.once('exit', (c) => fail(new Error(`relay runner exited with ${c}`)));
    });
    const { port } = JSON.parse(line) as { port: number };
    return new RelayProcess(child, `ws://127.0.0.1:${port}`);
  }

  /** Closing its input ends it; the PID is ours, so a kill is a last resort only. */
  async stop(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const exited = new Promise<void>((ok) => this.child.once('exit', () => ok()));
    this.child.stdin?.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(timer);
  }
}

export const nodeSocket = (url: string): SocketLike => new WebSocket(url) as unknown as SocketLike;

const channelOf = (proof: string) => proof.slice(0, 24);
const otherProof = (proof: string) => (proof[0] === 'f' ? '0' : 'f') + proof.slice(1);

export function memoryRig(): Rig {
  let hub = new MemoryHub();
  return {
    name: 'memory',
    async setup() {
      hub = new MemoryHub();
    },
    transport: () => hub.transport(),
    async blip(t, whileAway) {
      const member = t as MemoryTransport;
      hub.members.delete(member);
      member.report({ state: 'closed' });
      await whileAway();
      // Frames go out only once sealed: those made while away must meet the cut.
      await new Promise((r) => setTimeout(r, 50));
      hub.members.add(member);
      member.report({ state: 'open', detail: 'memory' });
    },
    stranger: async () => new MemoryHub().transport(),
    async teardown() {},
  };
}

export function broadcastRig(): Rig {
  let proof = '';
  return {
    name: 'broadcast',
    async setup(p) {
      proof = p;
    },
    transport: () => new BroadcastTransport(channelOf(proof), knock),
    stranger: async () => new BroadcastTransport(channelOf(otherProof(proof)), knock),
    async teardown() {},
  };
}

export function lanRig(): Rig {
  let relay: RelayProcess | null = null;
  let other: RelayProcess | null = null;
  let proof = '';
  const sockets = new WeakMap<CollabTransport, WebSocket>();
  return {
    name: 'lan',
    async setup(p) {
      proof = p;
      relay = await RelayProcess.start(p);
    },
    transport() {
      const t: LanTransport = new LanTransport(
        relay!.url,
        () => relayHello(proof),
        (url) => {
          const socket = new WebSocket(url);
          sockets.set(t, socket);
          return socket as unknown as SocketLike;
        },
      );
      return t;
    },
    async blip(t, whileAway) {
      const socket = sockets.get(t)!;
      const closed = new Promise((ok) => socket.once('close', ok));
      // The connection just ends, with no closing handshake: a dropped network.
      socket.terminate();
      await closed;
      await whileAway();
    },
    async stranger() {
      other ??= await RelayProcess.start(otherProof(proof));
      const code = otherProof(proof);
      return new LanTransport(other.url, () => relayHello(code), nodeSocket);
    },
    async teardown() {
      await relay?.stop();
      await other?.stop();
      relay = other = null;
    },
  };
}

export const FAKE_ANON_KEY = 'anon-key-for-the-fake';

export function supabaseRig(): Rig {
  let fake: RealtimeFake | null = null;
  let proof = '';
  const make = (channel: string) =>
    new SupabaseTransport(fake!.url, FAKE_ANON_KEY, channel, knock, { realtime: { transport: WebSocket } });
  return {
    name: 'supabase',
    async setup(p) {
      proof = p;
      fake = await RealtimeFake.start(FAKE_ANON_KEY);
    },
    transport: () => make(channelOf(proof)),
    stranger: async () => make(channelOf(otherProof(proof))),
    async teardown() {
      await fake?.stop();
      fake = null;
    },
  };
}

export function allRigs(): Rig[] {
  return [memoryRig(), broadcastRig(), lanRig(), supabaseRig()];
}

/**
 * The sealing wrapper around another rig's transports, as every room uses it: the room's key
 * inside, another room's key around the stranger.
 */
export function sealedRig(inner: Rig): Rig {
  let key: CryptoKey | null = null;
  let otherKey: CryptoKey | null = null;
  const greeting = () => 'greeting';
  return {
    name: `sealed ${inner.name}`,
    async setup(p) {
      // Few rounds: the keys' strength is not what these tests are about.
      key ??= (await deriveRoomKeys('Ops', 'ABCD-EFGH-JKMN-PQRS-TVWX', 1000)).key;
      otherKey ??= (await deriveRoomKeys('Other', 'ABCD-EFGH-JKMN-PQRS-TVWX', 1000)).key;
      await inner.setup(p);
    },
    transport: () => new SealedTransport(inner.transport(), key!, greeting),
    stranger: async () => new SealedTransport(await inner.stranger(), otherKey!, greeting),
    teardown: () => inner.teardown(),
  };
}

/** Polls until the condition holds, failing after `ms`. */
export async function until(what: string, condition: () => boolean, ms = 5000): Promise<void> {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}
