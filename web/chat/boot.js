// Runs first. The API key: a page opened as "/?api_key=<key>" takes the key
// from its address once, keeps it for this tab only (sessionStorage, so a
// reload keeps it and a new tab does not) and removes it from the address
// bar and the history entry. Every request of the page then sends it as
// X-API-Key; without a key the page works as a guest.
(function () {
  'use strict';
  const STORE = 'tolvex.apiKey';
  let key = '';
  try {
    const url = new URL(window.location.href);
    if (url.searchParams.has('api_key')) {
      key = url.searchParams.get('api_key') || '';
      url.searchParams.delete('api_key');
      window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
    }
  } catch (e) {
    // An address that does not parse carries no key.
  }
  try {
    if (key) {
      window.sessionStorage.setItem(STORE, key);
    } else {
      key = window.sessionStorage.getItem(STORE) || '';
    }
  } catch (e) {
    // No session storage: the key lives as long as the page.
  }

  // The headers of a request of the page, with the key when it holds one.
  window.tolvexHeaders = function (extra) {
    const h = Object.assign({}, extra || {});
    if (key) h['X-API-Key'] = key;
    return h;
  };
  // The query of the voice WebSocket, which cannot carry headers.
  window.tolvexSocketQuery = function () {
    return key ? '?api_key=' + encodeURIComponent(key) : '';
  };
})();

// Starts reading the agent's settings at once, so that the request is out
// while the rest of the page is still being read. app.js takes the result.
window.tolvexConfig = fetch('/config', { headers: window.tolvexHeaders() })
  .then((res) => (res.ok ? res.json() : null))
  .catch(() => null);
