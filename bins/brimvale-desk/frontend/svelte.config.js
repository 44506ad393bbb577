import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The desk serves these files from memory; any unknown path falls back to index.html.
const out = process.env.BRIMVALE_FRONTEND_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
    version: { name: '1796323779666' },
    paths: { relative: false }
  }
};
