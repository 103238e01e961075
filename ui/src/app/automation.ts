// A handle for end-to-end tests on the window object, offered only by pages built for automation
// (the flag is fixed at build time, so release builds carry none of this). Tests reach the
// collections and the writing operations through it, as the views that use them come later.

import type { CollabView } from '../services/collabTypes';
import type { Controller } from './controller';

export const AUTOMATION: boolean = import.meta.env.VITE_KAVREL_AUTOMATION === '1';

export function automationHandle(c: Controller) {
  return {
    /** Resolves once the window has started: its user, workspace and room are in place. */
    started: () => c.start().then(() => true),
    docs: c.docs.bind(c),
    addAnnotation: c.addAnnotation.bind(c),
    addComment: c.addComment.bind(c),
    deleteDoc: c.deleteDoc.bind(c),
    shareReport: c.shareReport.bind(c),
    shareModel: c.shareModel.bind(c),
    sharedModels: c.sharedModels.bind(c),
    /** The store's mirror of the room, as the views see it. */
    collab: () => c.store.get().collab,
    /** Calls back with every new mirror of the room: states that pass too fast to be polled. */
    subscribe: (fn: (view: CollabView) => void) =>
      c.store.subscribe((s, prev) => {
        if (s.collab !== prev.collab) fn(s.collab);
      }),
  };
}

export function exposeForAutomation(controller: Controller): void {
  if (!AUTOMATION) return;
  Object.defineProperty(globalThis, '__kavrel', { value: automationHandle(controller) });
}
