// The API keys dialog: which keys are stored, and a field to set, replace or delete each. A
// stored value is never read back into the page, so it cannot be shown, copied or leaked here.

import { useEffect, useState } from 'react';
import type { Controller } from '../app/controller';
import { useApp } from '../app/store';
import { SECRET_SPECS } from '../services/secrets';
import { Dialog } from './Dialog';

/** The controller's secret operations; saving raises secretsVersion, which waiting feeds watch. */
export type SecretActions = Pick<Controller, 'setSecret' | 'deleteSecret' | 'storedSecrets'>;

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function KeyRow({ name, label, hint, stored, actions }: { name: string; label: string; hint: string; stored: boolean; actions: SecretActions }) {
  const [value, setValue] = useState('');
  const [busy, setBusy] = useState(false);
  const act = async (what: () => Promise<void>, done: string) => {
    setBusy(true);
    try {
      await what();
      setValue('');
      useApp.toast(done, 'ok');
    } catch (e) {
      useApp.toast(errorText(e), 'error');
    } finally {
      setBusy(false);
    }
  };
  const id = `key-${name}`;
  return (
    <div className="key-row" data-testid={`key-${name}`}>
      <label htmlFor={id}>{label}</label>
      <span className={stored ? 'chip chip-normal' : 'chip'} data-testid="key-state">
        {stored ? 'stored' : 'not set'}
      </span>
      <input
        id={id}
        type="password"
        autoComplete="off"
        spellCheck={false}
        placeholder={stored ? 'Paste a new key to replace it' : 'Paste the key'}
        value={value}
        onChange={(e) => setValue(e.target.value)}
      />
      <button type="button" disabled={busy || value.trim() === ''} onClick={() => void act(() => actions.setSecret(name, value), `${label} saved`)}>
        {stored ? 'Replace' : 'Save'}
      </button>
      {stored && (
        <button type="button" disabled={busy} onClick={() => void act(() => actions.deleteSecret(name), `${label} deleted`)}>
          Delete
        </button>
      )}
      <p className="muted">{hint}</p>
    </div>
  );
}

export default function ApiKeysDialog({ onClose, actions }: { onClose: () => void; actions: SecretActions }) {
  const version = useApp((s) => s.secretsVersion);
  const [stored, setStored] = useState<ReadonlySet<string> | null>(null);
  useEffect(() => {
    let live = true;
    actions
      .storedSecrets(SECRET_SPECS.map((s) => s.name))
      .then((names) => live && setStored(new Set(names)))
      .catch((e: unknown) => {
        if (live) setStored(new Set());
        useApp.toast(errorText(e), 'error');
      });
    return () => {
      live = false;
    };
  }, [actions, version]);
  return (
    <Dialog className="keys-panel" testId="api-keys" titleId="api-keys-title" title="API keys" onClose={onClose}>
      {stored && SECRET_SPECS.map((s) => <KeyRow key={s.name} {...s} stored={stored.has(s.name)} actions={actions} />)}
    </Dialog>
  );
}
