// The page half of the desktop shell. It knows nothing of the program that uses it.
export { inDesktopShell, invoke, invokeBytes, mockInvoke, setTransport, documentTransport } from './ipc';
export type { ShellTransport, CallPayload, MockShell, MockHandler } from './ipc';
export { listen, emit, emitTo } from './event';
export type { EventCallback, Unlisten } from './event';
export {
  listWindows,
  showWindow,
  unminimizeWindow,
  focusWindow,
  isFullscreen,
  setFullscreen,
  createWebviewWindow,
  currentWindowLabel,
} from './window';
export type { WebviewWindowOptions } from './window';
export { appVersion, notify, openUrl, relaunch } from './app';
export { shellFetch, ShellResponse } from './http';
export type { ShellRequestInit, HeaderList } from './http';
export { checkForUpdate, downloadAndInstall } from './updater';
export type { UpdateInfo, DownloadEvent } from './updater';
export { bytesToBase64, base64ToBytes } from './base64';
