export const PASSWORD_ALPHABET = 'abcdefghjkmnpqrstuvwxyz23456789';
export const PASSWORD_LENGTH = 8;

/** Maps each byte to the alphabet by a plain remainder (the slight bias towards "a".."h" is accepted). */
export function passwordFromBytes(bytes: Uint8Array): string {
  let out = '';
  for (const b of bytes) out += PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.length];
  return out;
}

export function generateAdHocPassword(): string {
  const bytes = new Uint8Array(PASSWORD_LENGTH);
  crypto.getRandomValues(bytes);
  return passwordFromBytes(bytes);
}
