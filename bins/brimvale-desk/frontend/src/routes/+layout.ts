// The pages are static files served by the desk: client-side rendering only.
export const ssr = false;
export const prerender = false;
