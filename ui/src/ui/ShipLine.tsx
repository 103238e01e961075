// The top bar's ship line: the layer switch, the feed's state and counts, and the way to the
// API keys, which the feed cannot run without.

import { lazy, Suspense, useState } from 'react';
import { useApp } from '../app/store';
import type { SecretActions } from './ApiKeysDialog';

const ApiKeysDialog = lazy(() => import('./ApiKeysDialog'));

/** What the ship line needs of the application. */
export interface ShipLineActions {
  retry(): void;
}

/** The ship line's own actions, and the secret ones it hands to the API keys dialog. */
export function ShipLine({ actions, secrets }: { actions: ShipLineActions; secrets: SecretActions }) {
  const { state, detail, messages } = useApp((s) => s.shipStatus);
  const vessels = useApp((s) => s.ships.length);
  const on = useApp((s) => s.mapLayers.layers['ships'] === true);
  const [keysOpen, setKeysOpen] = useState(false);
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
        <span className="chip ship-state" data-testid="ship-state">
          {state}
        </span>
        {detail ? `: ${detail}` : ''}
      </span>
      <span className="ship-count" data-testid="ship-messages">{`${messages.toLocaleString()} messages`}</span>
      <span className="ship-count" data-testid="ship-vessels">{`${vessels.toLocaleString()} vessels`}</span>
      {(state === 'error' || state === 'closed') && (
        <button type="button" className="link-button" data-testid="ship-retry" onClick={() => actions.retry()}>
          Retry
        </button>
      )}
      <button
        type="button"
        className={state === 'no-key' ? 'link-button link-button-strong' : 'link-button'}
        data-testid="api-keys-button"
        onClick={() => setKeysOpen(true)}
      >
        API keys
      </button>
      {keysOpen && (
        <Suspense fallback={null}>
          <ApiKeysDialog onClose={() => setKeysOpen(false)} actions={secrets} />
        </Suspense>
      )}
    </div>
  );
}
