// The page's composition root: picks this window's adapters, builds its controller from them,
// and is the only module that does either. Views get what they use from the page's entry.

import { currentWindowLabel, inDesktopShell } from '@shell/index';
import { aisNative } from '../adapters/ais';
import { makeHttp } from '../adapters/http';
import { openPageStore } from '../adapters/kv';
import { makeSecretStore } from '../adapters/secrets';
import { BroadcastTransport, knock, lanHost, LanTransport, relayHello, SealedTransport, SupabaseTransport } from '../adapters/transports';
import { engineTabWindowId } from '../adapters/windowId';
import { bringForward, shellWindowChannel } from '../adapters/windows';
import { CollabSession } from '../services/collab';
import { deriveRoomKeys, newPassphrase } from '../services/roomCrypto';
import { exposeForAutomation } from './automation';
import type { CollabKit } from './collab';
import { Controller } from './controller';
import { POPOUT } from './platform';
import { appStore } from './store';
import { MAIN_WINDOW, WINDOW_BUS_EVENT, type BusMessage } from './windowBus';

/** The browser build never uses the host, even if something marks the page as shell-hosted. */
export const DESKTOP: boolean = import.meta.env.MODE !== 'browser' && inDesktopShell();

const collabKit: CollabKit = {
  session: (room, identity, kv, clock, newId) => new CollabSession(room, identity, kv, clock, newId),
  deriveKeys: (room, passphrase) => deriveRoomKeys(room, passphrase),
  newPassphrase,
  sealed: (inner, key, greeting) => new SealedTransport(inner, key, greeting),
  lan: (url, firstFrame) => new LanTransport(url, firstFrame),
  broadcast: (channelId, firstFrame) => new BroadcastTransport(channelId, firstFrame),
  supabase: (url, anonKey, channelId, firstFrame) => new SupabaseTransport(url, anonKey, channelId, firstFrame),
  relayHello,
  knock,
  lanHost,
};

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
  collabKit,
  ais: aisNative,
});

exposeForAutomation(controller);
