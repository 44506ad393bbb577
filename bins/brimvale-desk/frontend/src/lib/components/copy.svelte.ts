import { COPY_MARK_MS } from '../constants';

/** One check-mark marker per page, shared by its copy buttons. */
export class CopyMarker {
  marked = $state<string | null>(null);
  #timer: ReturnType<typeof setTimeout> | null = null;

  async copy(which: string, text: string): Promise<void> {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    this.marked = which;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.marked = null;
    }, COPY_MARK_MS);
  }

  dispose(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
  }
}
