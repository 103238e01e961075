// @vitest-environment jsdom
import { act, useState } from 'react';
import { Dialog } from './Dialog';
import { domFixture } from './testDom';

const dom = domFixture();

/** An opener outside the dialog and the dialog it opens, with two fields and a closing button. */
function Page({ onClose }: { onClose: () => void }) {
  const [open, setOpen] = useState(false);
  const close = () => {
    onClose();
    setOpen(false);
  };
  return (
    <>
      <button type="button" data-testid="opener" onClick={() => setOpen(true)}>
        Open
      </button>
      {open && (
        <Dialog className="test-panel" testId="dialog" titleId="t" title="Title" onClose={close}>
          <input data-testid="first-field" />
          <input data-testid="last-field" />
        </Dialog>
      )}
    </>
  );
}

function press(key: string, shiftKey = false) {
  act(() => {
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }));
  });
}

function openPage() {
  const onClose = vi.fn();
  act(() => dom.root.render(<Page onClose={onClose} />));
  const opener = dom.byTestId('opener') as HTMLButtonElement;
  opener.focus();
  act(() => opener.click());
  const el = (id: string) => dom.byTestId(id) as HTMLElement;
  return { onClose, opener, el };
}

describe('Dialog', () => {
  it('takes focus, keeps Tab and stray focus inside, and wraps both ways', () => {
    const { opener, el } = openPage();
    const panel = el('dialog');
    expect(document.activeElement).toBe(panel);
    expect(panel.getAttribute('role')).toBe('dialog');
    const close = panel.querySelector<HTMLElement>('[aria-label=Close]')!;

    press('Tab', true);
    expect(document.activeElement).toBe(el('last-field'));
    press('Tab');
    expect(document.activeElement).toBe(close);
    press('Tab', true);
    expect(document.activeElement).toBe(el('last-field'));

    // Focus sent to the page behind is taken back.
    act(() => opener.focus());
    expect(panel.contains(document.activeElement)).toBe(true);
  });

  it.each<[string, () => void]>([
    ['Escape', () => press('Escape')],
    ['the close button', () => act(() => (dom.byTestId('dialog')!.querySelector('[aria-label=Close]') as HTMLElement).click())],
    ['a click on the scrim', () => act(() => (dom.byTestId('dialog')!.parentElement as HTMLElement).click())],
  ])('closes on %s and gives focus back to the opener', (_name, how) => {
    const { onClose, opener, el } = openPage();
    act(() => el('first-field').focus());
    how();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(dom.byTestId('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('a click inside the panel does not close it', () => {
    const { onClose, el } = openPage();
    act(() => el('first-field').click());
    expect(onClose).not.toHaveBeenCalled();
  });
});
