// The store's `collab` field as a mirror of the current session. Every mirroring raises
// `version`, so that views listing the collections know when to read them again.

import type { TransportStatus } from '../../services/ports';
import type { AppStore } from '../store';
import type { RoomSession } from './kit';

export class CollabMirror {
  /**
   * While this computer hosts: its relay's loopback address, which its own member dials, and the
   * address on the network that teammates join, which the views show in its place.
   */
  private hosting: { localUrl: string; url: string } | null = null;
  /** The error of the last failed attempt, shown until the next attempt reports itself. */
  private shownError: TransportStatus | null = null;

  constructor(private readonly store: AppStore) {}

  hostingAt(localUrl: string, url: string): void {
    this.hosting = { localUrl, url };
  }

  stopHosting(): void {
    this.hosting = null;
  }

  /** A new session reports for itself: an earlier attempt's error is no longer shown. */
  newSession(): void {
    this.shownError = null;
  }

  show(session: RoomSession | null): void {
    const { store } = this;
    const prev = store.get().collab;
    if (!session) {
      store.set({ collab: { status: 'off', peers: [], identity: null, version: prev.version + 1 } });
      return;
    }
    session.prunePeers();
    // A refused or failed attempt closes right after its error: the chip keeps the error and its
    // detail ("bad room code") through the wait, until the next attempt reports itself.
    if (session.status.state === 'error') this.shownError = session.status;
    else if (session.status.state !== 'closed') this.shownError = null;
    const status = this.shownError ?? session.status;
    const { state } = status;
    const hosting = this.hosting;
    const detail = hosting && status.detail === hosting.localUrl ? hosting.url : status.detail;
    store.set({
      collab: {
        status: state,
        ...(detail !== undefined ? { detail } : {}),
        peers: [...session.peers.values()],
        identity: prev.identity,
        version: prev.version + 1,
      },
    });
  }
}
