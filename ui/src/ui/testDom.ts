// The set-up the view tests share: a fresh store and a React root on a host element of its own
// for every test, unmounted and removed afterwards. Call at the top of a jsdom test file.

import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { initialState, useApp } from '../app/store';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface DomFixture {
  readonly host: HTMLElement;
  readonly root: Root;
  byTestId(id: string): Element | null;
  /** Unmounts what the root shows and gives the host a fresh root, within one test. */
  remount(): void;
}

export function domFixture(): DomFixture {
  let host: HTMLElement | null = null;
  let root: Root | null = null;
  beforeEach(() => {
    useApp.set(initialState());
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    const r = root;
    if (r) act(() => r.unmount());
    host?.remove();
    host = null;
    root = null;
  });
  const need = <T,>(v: T | null): T => {
    if (v === null) throw new Error('the DOM fixture is used outside a test');
    return v;
  };
  return {
    get host() {
      return need(host);
    },
    get root() {
      return need(root);
    },
    byTestId: (id) => need(host).querySelector(`[data-testid="${id}"]`),
    remount: () => {
      const r = need(root);
      act(() => r.unmount());
      root = createRoot(need(host));
    },
  };
}

/** Polls probe, letting React and timers run between tries, until it gives something. */
export async function waitFor<T>(probe: () => T | null | undefined | false, tries = 300): Promise<T> {
  for (let i = 0; i < tries; i++) {
    const v = probe();
    if (v) return v;
    await act(() => new Promise((r) => setTimeout(r, 10)));
  }
  throw new Error('never appeared');
}
