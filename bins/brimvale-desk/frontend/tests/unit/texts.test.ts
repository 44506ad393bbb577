import { get } from 'svelte/store';
import { _, locale, waitLocale } from 'svelte-i18n';
import { beforeAll, describe, expect, it } from 'vitest';
import cs from '../../src/lib/i18n/cs.json';
import en from '../../src/lib/i18n/en.json';
import { startI18n } from '../../src/lib/i18n';

function keys(catalogue: Record<string, Record<string, string>>): string[] {
  return Object.entries(catalogue).flatMap(([g, entries]) => Object.keys(entries).map((k) => `${g}.${k}`));
}

async function inLocale(l: 'en' | 'cs') {
  locale.set(l);
  await waitLocale(l);
  return get(_);
}

beforeAll(async () => {
  await startI18n('en');
});

describe('catalogues', () => {
  it('English and Czech hold the same keys, none empty', () => {
    expect(keys(cs)).toEqual(keys(en));
    expect(keys(en)).toHaveLength(75);
    for (const c of [en, cs]) for (const g of Object.values(c)) for (const text of Object.values(g)) expect(text).not.toBe('');
  });

  it('every text reads back exactly, apostrophes and typographic characters included', async () => {
    for (const [l, catalogue] of [['en', en], ['cs', cs]] as const) {
      const t = await inLocale(l);
      for (const [g, entries] of Object.entries(catalogue)) {
        for (const [k, text] of Object.entries(entries)) {
          if (text.includes('{')) continue;
          expect(t(`${g}.${k}`)).toBe(text);
        }
      }
    }
  });

  it.each([
    ['cs', 'host.configured_by', { org: 'Example' }, 'Konfigurováno organizací Example'],
    ['en', 'host.configured_by', { org: 'Example' }, 'Configured by Example'],
    ['en', 'host.configured_status_error', { message: 'see logs' }, 'Error: see logs'],
    ['cs', 'host.configured_status_error', { message: 'viz protokoly' }, 'Chyba: viz protokoly'],
    ['en', 'host.code_reassigned_hint', {}, 'Code reassigned by the relay; the previous one was in use.'],
    ['en', 'host.help_on_way_body', {}, "We notified your support contact. They'll connect shortly."],
    ['en', 'host.saved_device_pitch', {}, "Want a saved device that's always available?"],
    ['en', 'common.loading', {}, 'Loading…'],
    ['cs', 'host.terms_accept_button', {}, 'Souhlasím — povolit vzdálený přístup']
  ] as const)('%s %s', async (l, key, values, text) => {
    const t = await inLocale(l);
    expect(t(key, { values })).toBe(text);
  });

  it('a key missing from both catalogues shows the key itself', async () => {
    for (const l of ['en', 'cs'] as const) {
      const t = await inLocale(l);
      expect(t('host.no_such_key')).toBe('host.no_such_key');
    }
  });
});
