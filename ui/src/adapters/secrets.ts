// Secrets: the OS credential store through the host in the desktop program; in the browser
// preview only memory, since a browser offers no place that keeps them out of the clear.

import { invoke } from '@shell/index';
import type { SecretStore } from '../services/ports';

export class DesktopSecretStore implements SecretStore {
  async get(name: string): Promise<string | null> {
    return (await invoke<string | null>('secret_get', { name })) ?? null;
  }

  async set(name: string, value: string): Promise<void> {
    await invoke('secret_set', { name, value });
  }

  async delete(name: string): Promise<void> {
    await invoke('secret_delete', { name });
  }

  async status(names: string[]): Promise<string[]> {
    return invoke<string[]>('secret_status', { names });
  }
}

/** Forgets everything when the tab closes; nothing reaches local storage or IndexedDB. */
export class BrowserSecretStore implements SecretStore {
  private readonly map = new Map<string, string>();

  async get(name: string): Promise<string | null> {
    return this.map.get(name) ?? null;
  }

  async set(name: string, value: string): Promise<void> {
    this.map.set(name, value);
  }

  async delete(name: string): Promise<void> {
    this.map.delete(name);
  }

  async status(names: string[]): Promise<string[]> {
    return names.filter((n) => this.map.has(n));
  }
}

export function makeSecretStore(desktop: boolean): SecretStore {
  return desktop ? new DesktopSecretStore() : new BrowserSecretStore();
}
