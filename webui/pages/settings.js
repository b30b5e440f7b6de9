// The settings window: a side list of its pages and the page that the path's
// segment after /settings names (general when it names none of ours). Each
// page is a module pages/settings/<name>.js exporting render(container, query).
import { h } from '../dom.js';

export const pages = [
  'general',
  'compression',
  'jobs-history',
  'main-window',
  'popover',
  'extensions',
  'automation',
  'software-update',
  'about',
];

export function pageOf(pathname) {
  const name = pathname.replace(/\/+$/, '').split('/')[2] ?? '';
  return pages.includes(name) ? name : 'general';
}

export async function render(root, query) {
  const current = pageOf(location.pathname);
  const nav = h(
    'nav',
    { class: 'settings-nav', l10n: 'settings-nav' },
    h(
      'ul',
      {},
      pages.map((name) =>
        h(
          'li',
          {},
          h('a', {
            href: `/settings/${name}`,
            class: name === current ? 'current' : null,
            'aria-current': name === current ? 'page' : null,
            l10n: `settings-page-${name}`,
          }),
        ),
      ),
    ),
  );
  const content = h('main', { class: 'settings-content', 'aria-labelledby': 'settings-heading' });
  root.replaceChildren(h('div', { class: 'page settings' }, nav, content));
  content.append(h('h1', { id: 'settings-heading', l10n: `settings-page-${current}` }));
  const body = h('div', { class: 'settings-body' });
  content.append(body);
  const page = await import(`./settings/${current}.js`);
  await page.render(body, query);
}
