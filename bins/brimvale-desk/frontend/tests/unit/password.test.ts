import { describe, expect, it } from 'vitest';
import { generateAdHocPassword, PASSWORD_ALPHABET, passwordFromBytes } from '../../src/lib/password';

describe('password generator', () => {
  it.each([
    [31, 'a'],
    [30, '9'],
    [255, 'h'],
    [0, 'a'],
    [62, 'a'],
    [239, 'z']
  ])('byte %i maps to %s', (byte, ch) => {
    expect(passwordFromBytes(new Uint8Array([byte]))).toBe(ch);
  });

  it('keeps the documented remainder bias: a..h nine times in 256, the rest eight', () => {
    const counts = new Map<string, number>();
    for (let b = 0; b < 256; b++) {
      const c = passwordFromBytes(new Uint8Array([b]));
      counts.set(c, (counts.get(c) ?? 0) + 1);
    }
    for (const c of PASSWORD_ALPHABET) expect(counts.get(c)).toBe('abcdefgh'.includes(c) ? 9 : 8);
  });

  it('alphabet leaves out i, l, o, 0 and 1', () => {
    expect(PASSWORD_ALPHABET).toHaveLength(31);
    for (const c of 'ilo01') expect(PASSWORD_ALPHABET).not.toContain(c);
  });

  it('generates eight characters from the alphabet, differing between calls', () => {
    const seen = new Set<string>();
    for (let i = 0; i < 50; i++) {
      const p = generateAdHocPassword();
      expect(p).toMatch(/^[abcdefghjkmnpqrstuvwxyz23456789]{8}$/);
      seen.add(p);
    }
    expect(seen.size).toBeGreaterThan(45);
  });
});
