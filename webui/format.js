// Sizes and shares as every page shows them, in the page's locale.
import { currentLocale } from './l10n.js';

const UNITS = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];

// Empty for what is not a number (a size the core does not know).
export function formatBytes(bytes, locale = currentLocale()) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '';
  let value = Math.abs(bytes);
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  const format = new Intl.NumberFormat(locale, {
    style: 'unit',
    unit: UNITS[unit],
    // "12 bytes" reads better than the short form's "12 byte".
    unitDisplay: unit === 0 ? 'long' : 'short',
    maximumFractionDigits: unit === 0 ? 0 : 1,
  });
  return (bytes < 0 ? '−' : '') + format.format(value);
}

export function formatPercent(percent, locale = currentLocale()) {
  return new Intl.NumberFormat(locale, { style: 'percent', maximumFractionDigits: 0 }).format(percent / 100);
}

// The last segment of a path (a trailing "/" ignored); the text itself when it has none.
export function baseName(path) {
  const text = String(path ?? '');
  const parts = text.split('/');
  for (let i = parts.length - 1; i >= 0; i--) if (parts[i]) return parts[i];
  return text;
}
