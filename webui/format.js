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
