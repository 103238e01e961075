// The collaboration dialog. Loaded on demand: most sessions never open it.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { LanPeer } from '../app/collab';
import type { Controller } from '../app/controller';
import { useApp } from '../app/store';
import type { CollabMode } from '../domain/workspace';
import { byCode } from '../domain/country';
import { isCssColor } from '../domain/cssColor';
import { UNKNOWN_COLOR } from '../services/collab';
import { ink } from './color';
import { fmt } from './fmt';
import { Dialog } from './Dialog';
import { StatusChip } from './StatusChip';

const WAYS: ReadonlyArray<{ mode: Exclude<CollabMode, 'off'>; label: string }> = [
  { mode: 'lan-host', label: 'Host a room on this network' },
  { mode: 'lan-join', label: 'Join a room on this network' },
  { mode: 'local', label: 'Between windows on this computer' },
  { mode: 'supabase', label: 'Cloud sync (your Supabase project)' },
];

const HOSTED_NOTE =
  'Uses Supabase Realtime broadcast on a channel named from the passphrase (not the room name). Put the anon key in Settings → API keys. Supabase relays only ciphertext; each member keeps their own copy.';
const SEALING_NOTE =
  '🔒 End-to-end encrypted: notes, comments, reports, chat and presence are sealed on this computer (AES-256-GCM, key derived from the passphrase) before they leave, so the host, the network and any cloud relay see only scrambled text. Everyone in the room needs the same room name and passphrase. Anyone who has the passphrase can read the room, so share it the way you would share a key.';
const NO_ROOMS_FOUND =
  'No rooms found. Ask the host for their address, or check that both computers are on the same network.';

/** What the panel needs of the application. */
export type CollabActions = Pick<
  Controller,
  | 'startCollab'
  | 'stopCollab'
  | 'discoverLan'
  | 'sharedModelEntries'
  | 'sharedReportEntries'
  | 'deleteDoc'
  | 'updateSettings'
  | 'select'
  | 'newPassphrase'
>;

function Dot({ color }: { color: string }) {
  // A colour only, never an image: a teammate's text must not make this page fetch anything.
  return <span className="dot" style={{ backgroundColor: isCssColor(color) ? color : UNKNOWN_COLOR }} aria-hidden />;
}

function RoomCard({ ops }: { ops: CollabActions }) {
  const desktop = useApp((s) => s.desktop);
  const user = useApp((s) => s.user);
  const saved = useApp((s) => s.workspace?.collab);
  const supabaseUrl = useApp((s) => s.workspace?.settings.supabaseUrl ?? '');
  const running = saved !== undefined && saved.mode !== 'off';

  // The fields start from the workspace each time the panel opens, then follow only the user.
  const [mode, setMode] = useState<Exclude<CollabMode, 'off'>>(() =>
    saved && saved.mode !== 'off' ? saved.mode : desktop ? 'lan-host' : 'local',
  );
  const [room, setRoom] = useState(saved?.room ?? 'team');
  const [code, setCode] = useState(saved?.code ?? '');
  const [joinUrl, setJoinUrl] = useState(saved?.joinUrl ?? '');
  const [found, setFound] = useState<LanPeer[]>([]);
  const [scanning, setScanning] = useState(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const scan = useCallback(() => {
    setScanning(true);
    ops.discoverLan().then(
      (peers) => {
        if (!mounted.current) return;
        setFound(peers);
        setScanning(false);
      },
      // A failed scan keeps the rooms found before; the user can simply try again.
      () => mounted.current && setScanning(false),
    );
  }, [ops]);

  const scans = desktop && mode === 'lan-join';
  useEffect(() => {
    if (scans) scan();
  }, [scans, scan]);

  return (
    <section className="card" data-testid="room-card">
      <h3>Room</h3>
      <fieldset className="field">
        <legend>How to connect</legend>
        {WAYS.map((w) => {
          const off = w.mode === 'lan-host' && !desktop;
          return (
            <label key={w.mode} className="choice">
              <input
                type="radio"
                name="collab-mode"
                value={w.mode}
                checked={mode === w.mode}
                disabled={off}
                onChange={() => setMode(w.mode)}
              />
              {off ? `${w.label} (desktop app)` : w.label}
            </label>
          );
        })}
      </fieldset>
      <label className="field">
        Room name
        <input type="text" name="room" value={room} onChange={(e) => setRoom(e.target.value)} />
      </label>
      <label className="field">
        Room passphrase (the encryption key: share it privately)
        <span className="row">
          <input
            type="text"
            name="passphrase"
            value={code}
            placeholder="Generated when you start"
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => setCode(e.target.value)}
          />
          <button type="button" title="Make a strong passphrase for a new room" onClick={() => setCode(ops.newPassphrase())}>
            Generate
          </button>
        </span>
      </label>
      {mode === 'lan-join' && (
        <label className="field">
          Host address
          <input
            type="text"
            name="joinUrl"
            value={joinUrl}
            placeholder="ws://192.168.1.20:41234"
            onChange={(e) => setJoinUrl(e.target.value)}
          />
        </label>
      )}
      {mode === 'supabase' && (
        <label className="field">
          Supabase project URL
          <input
            type="text"
            name="supabaseUrl"
            value={supabaseUrl}
            placeholder="https://your-project.supabase.co"
            onChange={(e) => void ops.updateSettings({ supabaseUrl: e.target.value }, false)}
          />
        </label>
      )}
      {scans && (
        <div className="found" data-testid="found-rooms">
          <div className="row">
            Rooms found on this network (mDNS)
            <button type="button" disabled={scanning} onClick={scan}>
              {scanning ? 'Scanning…' : 'Scan again'}
            </button>
          </div>
          {found.map((p) => (
            <div key={p.url} className="row found-room">
              <span>
                <b>{p.room}</b> {`hosted by ${p.user} · ${p.url}`}
                {p.needsCode ? ' · encrypted, needs the passphrase' : ' · older copy, not encrypted'}
              </span>
              <button
                type="button"
                onClick={() => {
                  setJoinUrl(p.url);
                  setRoom(p.room);
                }}
              >
                Use
              </button>
            </div>
          ))}
          {!scanning && found.length === 0 && <p className="muted">{NO_ROOMS_FOUND}</p>}
        </div>
      )}
      {mode === 'supabase' && <p className="note">{HOSTED_NOTE}</p>}
      <p className="note">{SEALING_NOTE}</p>
      <div className="row buttons">
        <button type="button" className="primary" onClick={() => void ops.startCollab(mode, room, code, joinUrl)}>
          {running ? 'Reconnect' : 'Start'}
        </button>
        {running && (
          <button type="button" onClick={() => void ops.stopCollab()}>
            Leave room
          </button>
        )}
      </div>
      {user && (
        <p className="muted" data-testid="appear-as">
          You appear as <b style={{ color: ink(user.color) }}>{user.name}</b>. Switch profile from the top bar.
        </p>
      )}
    </section>
  );
}

function PeopleCard({ ops }: { ops: CollabActions }) {
  const user = useApp((s) => s.user);
  const selected = useApp((s) => s.selected);
  const profiles = useApp((s) => s.profiles);
  const peers = useApp((s) => s.collab.peers);
  const nameOf = (iso3: string) => byCode(profiles, iso3)?.name ?? iso3;
  return (
    <section className="card" data-testid="people-card">
      <h3>People in the room</h3>
      {user && (
        <div className="person">
          <Dot color={user.color} />
          {user.name} (you){selected ? ` · ${nameOf(selected)}` : ''}
        </div>
      )}
      {peers.map((p) => (
        <div key={p.node} className="person">
          <Dot color={p.color} />
          {p.user}
          {p.selected && (
            <>
              {' · '}
              {/* Only a country this page knows is offered for selection, not any text sent. */}
              {byCode(profiles, p.selected) ? (
                <a
                  href="#"
                  onClick={(e) => {
                    e.preventDefault();
                    ops.select(p.selected);
                  }}
                >
                  {nameOf(p.selected)}
                </a>
              ) : (
                p.selected
              )}
            </>
          )}
        </div>
      ))}
      {peers.length === 0 && <p className="muted">Nobody else yet.</p>}
    </section>
  );
}

function ModelsCard({ ops }: { ops: CollabActions }) {
  const version = useApp((s) => s.collab.version);
  const rows = useMemo(() => ops.sharedModelEntries(), [ops, version]);
  return (
    <section className="card" data-testid="models-card">
      <h3>Shared risk models</h3>
      {rows.map((m) => (
        <div key={m.key} className="row">
          <span>{`${m.name} by ${m.by}`}</span>
          <button type="button" onClick={() => void ops.updateSettings({ modelId: m.id })}>
            Use
          </button>
        </div>
      ))}
      {rows.length === 0 && <p className="muted">Share a model from Settings → Model tuning.</p>}
    </section>
  );
}

function ReportsCard({ ops }: { ops: CollabActions }) {
  const version = useApp((s) => s.collab.version);
  const userId = useApp((s) => s.user?.id);
  const profiles = useApp((s) => s.profiles);
  const rows = useMemo(() => ops.sharedReportEntries(), [ops, version]);
  return (
    <section className="card" data-testid="reports-card">
      <h3>Shared country reports</h3>
      {rows.map((r) => (
        <div key={r.key} className="report">
          <div className="row">
            <StatusChip level={r.level} compact />
            {/* A report's code is a teammate's text: only a country this page knows is offered. */}
            {byCode(profiles, r.iso3) ? (
              <a
                href="#"
                onClick={(e) => {
                  e.preventDefault();
                  ops.select(r.iso3);
                  useApp.set({ panel: 'none' });
                }}
              >
                {r.title}
              </a>
            ) : (
              <span>{r.title}</span>
            )}
            <span className="muted">{`by ${r.authorName} · ${fmt.ago(r.createdAt)}`}</span>
            {userId !== undefined && r.author === userId && (
              <button type="button" onClick={() => void ops.deleteDoc('reports', r.key)}>
                Delete
              </button>
            )}
          </div>
          <p className="summary">{r.summary}</p>
        </div>
      ))}
      {rows.length === 0 && <p className="muted">Use the share button in a country brief to post its assessment here.</p>}
    </section>
  );
}

export default function CollabPanel({ controller }: { controller: CollabActions }) {
  const status = useApp((s) => s.collab.status);
  const detail = useApp((s) => s.collab.detail);
  const close = () => useApp.set({ panel: 'none' });
  return (
    <Dialog
      className="collab-panel"
      testId="collab-panel"
      scrimTestId="collab-scrim"
      titleId="collab-title"
      title="Collaboration"
      icon="users"
      headExtra={
        <span className="chip" data-testid="collab-status">
          {detail ? `${status} · ${detail}` : status}
        </span>
      }
      onClose={close}
    >
      <RoomCard ops={controller} />
      <PeopleCard ops={controller} />
      <ModelsCard ops={controller} />
      <ReportsCard ops={controller} />
    </Dialog>
  );
}
