// What the views need of their window's controller. The page's entry builds it once and hands it
// down, so no view reaches for the composition root.

import type { Controller } from '../app/controller';
import { toast } from '../app/store';
import type { SecretActions } from './ApiKeysDialog';
import type { CollabActions } from './CollabPanel';
import type { ShipLineActions } from './ShipLine';

export interface PageActions {
  collab: CollabActions;
  secrets: SecretActions;
  ships: ShipLineActions;
}

export function pageActions(controller: Controller): PageActions {
  // The desk exists only once the controller has started, so it is looked up at each click.
  const retryShips = async () => {
    await controller.ops?.retryShips();
  };
  return {
    collab: controller,
    secrets: controller,
    ships: {
      retry: () => {
        retryShips().catch((e: unknown) => toast(e instanceof Error ? e.message : String(e), 'error'));
      },
    },
  };
}
