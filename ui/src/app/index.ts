// Builds this window's controller from the real adapters: the one place that picks them.

import { currentWindowLabel, inDesktopShell } from '@shell/index';
import { aisNative } from '../adapters/ais';
import { makeHttp } from '../adapters/http';
import { openPageStore } from '../adapters/kv';
import { makeSecretStore } from '../adapters/secrets';
import { engineTabWindowId } from '../adapters/windowId';
import { bringForward, shellWindowChannel } from '../adapters/windows';
import { exposeForAutomation } from './automation';
import { defaultCollabKit } from './collabKit';
import { Controller } from './controller';
import { POPOUT } from './platform';
import { appStore } from './store';
import { MAIN_WINDOW, WINDOW_BUS_EVENT, type BusMessage } from './windowBus';

/** The browser build never uses the host, even if something marks the page as shell-hosted. */
export const DESKTOP: boolean = import.meta.env.MODE !== 'browser' && inDesktopShell();

export const controller = new Controller({
  store: appStore,
  desktop: DESKTOP,
  popout: POPOUT,
  label: currentWindowLabel(),
  // The desktop program's labels name its windows; every tab of the browser build is "main".
  ...(DESKTOP ? {} : { windowId: engineTabWindowId }),
  makeSecrets: () => makeSecretStore(DESKTOP),
  openKv: () => openPageStore({ desktop: DESKTOP }),
  http: makeHttp(DESKTOP),
  busTransport: DESKTOP ? shellWindowChannel<BusMessage>(WINDOW_BUS_EVENT) : null,
  focusMain: () => bringForward(MAIN_WINDOW),
  collabKit: defaultCollabKit,
  ais: aisNative,
});

exposeForAutomation(controller);
