// Small facilities: version, notifications, the system opener, relaunch.

import { invoke } from './ipc';

export function appVersion(): Promise<string> {
  return invoke<string>('app:version');
}

export function notify(title: string, body: string): Promise<void> {
  return invoke('notification:notify', { title, body }).then(() => undefined);
}

/** Opens a URL in the system's default handler (the browser for http and https). */
export function openUrl(url: string): Promise<void> {
  return invoke('opener:open_url', { url }).then(() => undefined);
}

/** Restarts the program; the promise normally never settles, the page goes away first. */
export function relaunch(): Promise<void> {
  return invoke('process:restart').then(() => undefined);
}
