import type { DeskBridge } from '$lib/bridge';

declare global {
  interface Window {
    brimvaleDesk?: DeskBridge;
  }
  namespace App {}
}

export {};
