import type { Controller } from '../app/controller';
import { useApp } from '../app/store';
import { pageActions } from './actions';

describe('pageActions', () => {
  it("retries on the desk there is at the click, and shows a failed retry's text as an error", async () => {
    const c: { ops: { retryShips(): Promise<void> } | null } = { ops: null };
    const { ships } = pageActions(c as unknown as Controller);
    ships.retry();
    const retryShips = vi.fn(async () => {
      throw new Error('No AISStream API key');
    });
    c.ops = { retryShips };
    ships.retry();
    await vi.waitFor(() => expect(useApp.get().toast).toMatchObject({ text: 'No AISStream API key', kind: 'error' }));
    expect(retryShips).toHaveBeenCalledTimes(1);
  });
});
