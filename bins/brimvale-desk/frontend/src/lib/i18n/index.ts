import { getLocaleFromNavigator, init, locale, register, waitLocale } from 'svelte-i18n';
import { LOCALE_KEY } from '../constants';
import { chooseLocale, type Locale } from '../format';

// Each catalogue is its own module, loaded only for the chosen locale.
register('en', () => import('./en.json'));
register('cs', () => import('./cs.json'));

function storedLocale(): string | null {
  try {
    return localStorage.getItem(LOCALE_KEY);
  } catch {
    return null;
  }
}

let started: Promise<void> | null = null;

/** Chooses the language once per document and loads its catalogue. */
export function startI18n(initial: Locale = chooseLocale(storedLocale(), getLocaleFromNavigator())): Promise<void> {
  if (!started) {
    init({ fallbackLocale: 'en', initialLocale: initial });
    locale.set(initial);
    started = waitLocale(initial).then(() => waitLocale('en'));
  }
  return started;
}
