// The frame every dialog of the page shares: a scrim that closes it when clicked, a panel with a
// titled head and a close button. While it is open, Escape closes it and Tab stays inside it;
// once it closes, focus goes back to where it was.

import { useEffect, useRef, type ReactNode } from 'react';
import { Icon, type IconName } from './Icon';

export interface DialogProps {
  /** The panel's own class, beside "panel". */
  className: string;
  testId: string;
  scrimTestId?: string;
  /** The id of the title, which names the dialog. */
  titleId: string;
  title: string;
  icon?: IconName;
  /** Shown in the head between the title and the close button. */
  headExtra?: ReactNode;
  onClose: () => void;
  children?: ReactNode;
}

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)];
}

export function Dialog({ className, testId, scrimTestId, titleId, title, icon, headExtra, onClose, children }: DialogProps) {
  const panelRef = useRef<HTMLElement>(null);
  // The newest close, so the listeners set up once always call the one the owner gave last.
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const panel = panelRef.current;
    if (!panel) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    panel.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        closeRef.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const list = focusables(panel);
      const first = list[0];
      const last = list[list.length - 1];
      const at = document.activeElement;
      if (!first || !last) {
        e.preventDefault();
        panel.focus();
      } else if (e.shiftKey && (at === first || at === panel || !panel.contains(at))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (at === last || !panel.contains(at))) {
        e.preventDefault();
        first.focus();
      }
    };
    // Focus that leaves some other way (a click on the page behind, a script) is taken back.
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof Node && !panel.contains(e.target)) panel.focus();
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('focusin', onFocusIn);
      if (before?.isConnected) before.focus();
    };
  }, []);

  return (
    <div className="scrim" data-testid={scrimTestId} onClick={onClose}>
      <section
        ref={panelRef}
        className={`panel ${className}`}
        data-testid={testId}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <header className="panel-head">
          {icon && <Icon name={icon} />}
          <h2 id={titleId}>{title}</h2>
          {headExtra}
          <button type="button" className="icon-button" title="Close" aria-label="Close" onClick={onClose}>
            <Icon name="close" />
          </button>
        </header>
        {children}
      </section>
    </div>
  );
}
