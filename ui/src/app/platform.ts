// Facts about the window the page runs in, fixed for the window's life.

export { inDesktopShell } from '@shell/index';

function readPopout(): boolean {
  try {
    return new URLSearchParams(globalThis.location?.search ?? '').get('popout') === '1';
  } catch {
    return false;
  }
}

/** True in a pop-out window (its URL carries "popout=1"), false in the main window. */
export const POPOUT: boolean = readPopout();
