/* global window, document */
// Loaded before the page's modules: the dark theme's class is on the root element before the
// first paint when the desktop prefers it (the theme provider then applies the chosen theme).
// A file of its own, not inline: the page's Content-Security-Policy allows no inline script.
try {
  if (window.matchMedia("(prefers-color-scheme: dark)").matches) {
    document.documentElement.classList.add("dark");
  }
} catch {
  // no media queries: the light theme until the provider decides
}
