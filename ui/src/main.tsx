import { createRoot } from 'react-dom/client';
import { controller } from './app';
import { toast } from './app/store';
import { pageActions } from './ui/actions';
import { App } from './ui/App';
import { initTheme } from './ui/theme';

initTheme();
const root = document.getElementById('root');
if (root) createRoot(root).render(<App page={pageActions(controller)} />);
controller.start().catch((e: unknown) => {
  console.error('start failed', e);
  toast(e instanceof Error ? e.message : String(e), 'error');
});
