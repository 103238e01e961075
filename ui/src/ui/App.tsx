import { lazy, Suspense } from 'react';
import { useApp } from '../app/store';
import type { PageActions } from './actions';
import { Icon } from './Icon';
import { ShipLine } from './ShipLine';

const CollabPanel = lazy(() => import('./CollabPanel'));

function TeamButton() {
  const status = useApp((s) => s.collab.status);
  const detail = useApp((s) => s.collab.detail);
  const others = useApp((s) => s.collab.peers.length);
  const shown = detail ? `${status} · ${detail}` : status;
  return (
    <button
      type="button"
      className="team-button"
      data-testid="team-button"
      title="Collaboration"
      onClick={() => useApp.set({ panel: 'collab' })}
    >
      <Icon name="users" />
      {/* Its width is fixed and a long detail is cut, so the whole text is its tooltip. */}
      <span className={`team-status team-status-${status}`} title={shown} data-testid="team-status">
        {shown}
      </span>
      <span className="team-count" title="Others in the room" data-testid="team-count">
        {others}
      </span>
    </button>
  );
}

function ToastSlot() {
  const toast = useApp((s) => s.toast);
  if (!toast) return null;
  return (
    <div key={toast.id} className={`toast toast-${toast.kind}`} role="status" data-testid="toast">
      {toast.text}
    </div>
  );
}

export function App({ page }: { page: PageActions }) {
  const panel = useApp((s) => s.panel);
  return (
    <main data-testid="app" className="app">
      <header className="top-bar">
        <span className="brand">KAVREL</span>
        <ShipLine actions={page.ships} secrets={page.secrets} />
        <TeamButton />
      </header>
      {panel === 'collab' && (
        <Suspense fallback={null}>
          <CollabPanel controller={page.collab} />
        </Suspense>
      )}
      <ToastSlot />
    </main>
  );
}
