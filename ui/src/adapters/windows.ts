// The shell's window facilities the window bus runs on: one event that every window of the
// program hears, and bringing a window to the front.

import { emit, focusWindow, listen, showWindow, unminimizeWindow } from '@shell/index';
import type { WindowChannel } from '../services/ports';

export function shellWindowChannel<T>(event: string): WindowChannel<T> {
  return {
    post: (msg) => emit(event, msg),
    listen: (onMessage) => listen(event, onMessage),
  };
}

export async function bringForward(label: string): Promise<void> {
  // Each step may fail on its own (a window that is not minimised, say); the others still help.
  for (const step of [showWindow, unminimizeWindow, focusWindow]) {
    try {
      await step(label);
    } catch {
      // ignored
    }
  }
}
