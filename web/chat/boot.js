// Starts reading the agent's settings at once, so that the request is out
// while the rest of the page is still being read. app.js takes the result.
window.tolvexConfig = fetch('/config')
  .then((res) => (res.ok ? res.json() : null))
  .catch(() => null);
