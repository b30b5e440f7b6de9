// The web UI's entry: collects what the tests look at, starts the texts, and
// shows the page that the window's path names.
import { listen } from './ipc.js';
import { start as startTexts } from './l10n.js';

// What went wrong on this page, for the tests (and for a look in the
// inspector): refused loads and uncaught errors.
const diagnostics = { violations: [], errors: [], ready: false };
globalThis.__quenlo = diagnostics;
document.addEventListener('securitypolicyviolation', (e) => {
  diagnostics.violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, source: e.sourceFile });
});
addEventListener('error', (e) => diagnostics.errors.push(String(e.error?.stack ?? e.message)));
addEventListener('unhandledrejection', (e) => {
  diagnostics.errors.push('unhandled rejection: ' + String(e.reason?.stack ?? e.reason));
});

listen('window-title-changed', (title) => {
  if (typeof title === 'string') document.title = title;
});

// First match wins; a route's module exports render(root, query).
const routes = [
  ['/', () => import('./pages/main.js')],
  ['/debug-traces', () => import('./pages/debug-traces.js')],
  ['/media-preview', () => import('./pages/media-preview.js')],
  ['/popover', () => import('./pages/popover.js')],
  ['/settings', () => import('./pages/settings.js')],
];

function routeOf(pathname) {
  const path = pathname.replace(/\/+$/, '') || '/';
  for (const [prefix, load] of routes) {
    if (path === prefix || (prefix !== '/' && path.startsWith(prefix + '/'))) return load;
  }
  return null;
}

async function main() {
  await startTexts();
  const root = document.getElementById('app');
  const load = routeOf(location.pathname);
  if (!load) {
    const { renderUnknown } = await import('./pages/unknown.js');
    renderUnknown(root);
  } else {
    const page = await load();
    await page.render(root, new URLSearchParams(location.search));
  }
  diagnostics.ready = true;
  document.documentElement.dataset.ready = 'true';
}

main().catch((error) => {
  diagnostics.errors.push(String(error?.stack ?? error));
  diagnostics.ready = true;
});
