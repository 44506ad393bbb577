export const zed = 26;
