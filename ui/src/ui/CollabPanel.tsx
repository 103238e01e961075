// The collaboration dialog. Loaded on demand: most sessions never open it.

import { useApp } from '../app/store';
import { Icon } from './Icon';

export default function CollabPanel() {
  const status = useApp((s) => s.collab.status);
  const detail = useApp((s) => s.collab.detail);
  const close = () => useApp.set({ panel: 'none' });
  return (
    <div className="scrim" onClick={close}>
      <section
        className="panel collab-panel"
        data-testid="collab-panel"
        role="dialog"
        aria-labelledby="collab-title"
        onClick={(e) => e.stopPropagation()}
      >
        <header className="panel-head">
          <Icon name="users" />
          <h2 id="collab-title">Collaboration</h2>
          <span className="chip">{detail ? `${status} · ${detail}` : status}</span>
          <button type="button" className="icon-button" title="Close" aria-label="Close" onClick={close}>
            <Icon name="close" />
          </button>
        </header>
      </section>
    </div>
  );
}
