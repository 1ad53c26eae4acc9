import { describe, expect, it } from 'vitest';
import { mergePrefs, prefDefaults, prefsStorageKey, readStoredPrefs, writeStoredPrefs } from './prefs';
import { documentLook } from '../root/theme';

describe('preferences', () => {
  it('fills what an answer lacks and keeps what only it has', () => {
    const merged = mergePrefs({ theme: 'light', future_key: 7 });
    expect(merged.sounds).toBe(true);
    expect(merged.theme).toBe('light');
    expect(merged.future_key).toBe(7);
    expect(Object.keys(merged).slice(0, 18)).toEqual(Object.keys(prefDefaults));
  });

  it.each([null, 'text', 42, [1, 2]])('answer %j gives the defaults', (answer) => {
    expect(mergePrefs(answer)).toEqual(prefDefaults);
  });

  it.each([
    ['no item', null, prefDefaults],
    ['not JSON', '{oops', prefDefaults],
    ['JSON that is not an object', '"light"', prefDefaults],
    ['partial object', '{"compact_mode":true}', { ...prefDefaults, compact_mode: true }],
  ])('stored: %s', (_name, item, expected) => {
    if (item !== null) localStorage.setItem(prefsStorageKey, item);
    expect(readStoredPrefs(localStorage)).toEqual(expected);
  });

  it('survives a storage that throws', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    };
    expect(readStoredPrefs(broken)).toEqual(prefDefaults);
    expect(() => writeStoredPrefs(broken, { ...prefDefaults })).not.toThrow();
  });

  it.each([
    [{ theme: 'pearl', language: 'fr', compact_mode: true }, { theme: 'pearl', lang: 'fr', density: 'compact' }],
    [{ theme: 'neon', language: 'de', compact_mode: false }, { theme: 'blackdark', lang: 'en', density: 'comfortable' }],
    [{ theme: '', language: '', compact_mode: false }, { theme: 'blackdark', lang: 'en', density: 'comfortable' }],
  ])('document look of %j', (prefs, look) => {
    expect(documentLook(prefs)).toEqual(look);
  });
});
