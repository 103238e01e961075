import { lazy, Suspense } from 'react';
import { useApp } from '../app/store';
import { Icon } from './Icon';

const CollabPanel = lazy(() => import('./CollabPanel'));

function TeamButton() {
  const status = useApp((s) => s.collab.status);
  return (
    <button
      type="button"
      className="team-button"
      data-testid="team-button"
      title="Collaboration"
      onClick={() => useApp.set({ panel: 'collab' })}
    >
      <Icon name="users" />
      <span className={`team-status team-status-${status}`}>{status}</span>
    </button>
  );
}

function ShipLine() {
  const state = useApp((s) => s.shipStatus.state);
  const detail = useApp((s) => s.shipStatus.detail);
  const on = useApp((s) => s.mapLayers.layers['ships'] === true);
  const toggle = () => {
    const { mapLayers } = useApp.get();
    useApp.set({ mapLayers: { ...mapLayers, layers: { ...mapLayers.layers, ships: !on } } });
  };
  return (
    <div className="ship-line">
      <label className="switch">
        <input type="checkbox" data-testid="ship-layer" checked={on} onChange={toggle} />
        Ships
      </label>
      <span className={`ship-status ship-status-${state}`} data-testid="ship-status">
        {detail ? `${state}: ${detail}` : state}
      </span>
    </div>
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

export function App() {
  const panel = useApp((s) => s.panel);
  return (
    <main data-testid="app" className="app">
      <header className="top-bar">
        <span className="brand">KAVREL</span>
        <ShipLine />
        <TeamButton />
      </header>
      {panel === 'collab' && (
        <Suspense fallback={null}>
          <CollabPanel />
        </Suspense>
      )}
      <ToastSlot />
    </main>
  );
}
