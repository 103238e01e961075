// Windows and their web views, by label.

import { invoke } from './ipc';

export function listWindows(): Promise<string[]> {
  return invoke<string[]>('window:list');
}

export function showWindow(label: string): Promise<void> {
  return invoke('window:show', { label }).then(() => undefined);
}

export function unminimizeWindow(label: string): Promise<void> {
  return invoke('window:unminimize', { label }).then(() => undefined);
}

export function focusWindow(label: string): Promise<void> {
  return invoke('window:set_focus', { label }).then(() => undefined);
}

export function isFullscreen(label: string): Promise<boolean> {
  return invoke<boolean>('window:is_fullscreen', { label });
}

export function setFullscreen(label: string, on: boolean): Promise<void> {
  return invoke('window:set_fullscreen', { label, value: on }).then(() => undefined);
}

export interface WebviewWindowOptions {
  label: string;
  url: string;
  title?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
}

/** Opens a new window with a web view showing url (a path of the app's own pages). */
export function createWebviewWindow(options: WebviewWindowOptions): Promise<void> {
  const args: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(options)) if (v !== undefined) args[k] = v;
  return invoke('webview:create_window', args).then(() => undefined);
}

/** This window's label, as the bridge wrote it on the document; "main" outside the shell. */
export function currentWindowLabel(): string {
  try {
    return document.documentElement.dataset['window'] ?? 'main';
  } catch {
    return 'main';
  }
}
