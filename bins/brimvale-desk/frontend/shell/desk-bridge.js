// @ts-check
// The page↔shell bridge: the desk's web view runs this before each page of a window, applied to
// the window's own values and the page's `window`, and it defines `window.brimvaleDesk`
// (see src/lib/bridge.ts for what the pages expect of it). Calls go to the shell through
// WebKit's script message handlers, whose answers are one string: "1" + JSON resolves, "0" +
// JSON rejects with that value. The shell calls `window.__brimvaleDeskDeliver(event, json)`
// to hand an event to the page's listeners.
//
// The file is one function expression, so that the shell can apply it as it stands; it is
// plain JavaScript (type-checked through its annotations), so that the shell embeds it without
// a build step.

/**
 * @typedef {object} DeskBridgeConfig
 * @property {string} label the window's label
 * @property {string} version the desk app's version
 * @property {boolean} full whether the page may run commands and open links (else it may only
 *   listen, and hide or close its own window)
 * @property {{ window: string, invoke: string, openUrl: string }} handlers the shell's message
 *   handler names
 */

/**
 * @typedef {{ postMessage(message: unknown): Promise<unknown> }} MessageHandler
 * @typedef {Window & {
 *   Element: typeof Element,
 *   webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> }
 * }} DeskPageWindow
 */

(
  /**
   * @param {DeskBridgeConfig} config
   * @param {DeskPageWindow} window
   */
  function installDeskBridge(config, window) {
    'use strict';
    const { label, version, full, handlers: names } = config;
    /** @type {Record<string, MessageHandler | undefined>} */
    const handlers = (window.webkit && window.webkit.messageHandlers) || {};
    /**
     * @param {string} name
     * @param {unknown} message
     * @returns {Promise<any>}
     */
    const post = (name, message) => {
      const handler = handlers[name];
      if (!handler) return Promise.reject('bridge unavailable');
      return handler.postMessage(message).then((text) => {
        const value = JSON.parse(String(text).slice(1));
        if (String(text)[0] === '1') return value;
        throw value;
      });
    };
    /** @type {Map<string, Set<(payload: unknown) => void>>} */
    const listeners = new Map();
    /**
     * @param {string} event
     * @param {string} payloadText
     */
    const deliver = (event, payloadText) => {
      const set = listeners.get(event);
      if (!set) return;
      let payload;
      try {
        payload = JSON.parse(payloadText);
      } catch (e) {
        return;
      }
      for (const handler of Array.from(set)) {
        try {
          handler(payload);
        } catch (e) {
          console.error(e);
        }
      }
    };
    Object.defineProperty(window, '__brimvaleDeskDeliver', { value: deliver });
    const own = Object.freeze({
      label,
      hide: () => post(names.window, 'hide').then(() => undefined),
      destroy: () => post(names.window, 'destroy').then(() => undefined)
    });
    const currentWindow = Object.freeze(Object.assign(() => own, own));
    /** @type {Record<string, unknown>} */
    const desk = {
      /**
       * @param {unknown} event
       * @param {unknown} handler
       */
      listen(event, handler) {
        if (typeof handler !== 'function') return Promise.reject('handler is not a function');
        const name = String(event);
        /** @param {unknown} payload */
        const entry = (payload) => handler(payload);
        let set = listeners.get(name);
        if (!set) listeners.set(name, (set = new Set()));
        set.add(entry);
        return Promise.resolve(() => {
          const current = listeners.get(name);
          if (current) current.delete(entry);
        });
      },
      currentWindow,
      appVersion: () => Promise.resolve(version)
    };
    if (full) {
      /**
       * @param {unknown} command
       * @param {unknown} args
       */
      desk.invoke = (command, args) =>
        post(names.invoke, { cmd: String(command), args: JSON.stringify(args === undefined ? {} : args) });
      /** @param {unknown} url */
      const openUrl = (url) => post(names.openUrl, String(url)).then(() => undefined);
      desk.openUrl = openUrl;
      const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
      // A link the page would open in a new browsing context goes to the system's browser.
      window.document.addEventListener(
        'click',
        (e) => {
          if (e.defaultPrevented || e.button !== 0) return;
          const link = e.target instanceof window.Element ? e.target.closest('a[href]') : null;
          if (!link) return;
          const blank = link.getAttribute('target') === '_blank' && !e.metaKey && !e.altKey;
          if (!blank && !e.ctrlKey && !e.shiftKey) return;
          let url;
          try {
            url = new URL(/** @type {HTMLAnchorElement} */ (link).href, window.location.href);
          } catch (err) {
            return;
          }
          if (!schemes.includes(url.protocol)) return;
          e.preventDefault();
          openUrl(url.href).catch(() => {});
        },
        true
      );
    }
    Object.defineProperty(window, 'brimvaleDesk', { value: Object.freeze(desk), enumerable: true });
  }
)
