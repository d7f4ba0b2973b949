// Stand-in for the native host inside a browser: the window label comes from
// the address (?label=…&answers=<json>), commands are answered from window.__answers and
// recorded in window.__calls, and tests emit events through the page's own
// dispatch function.
(function () {
  var params = new URLSearchParams(location.search);
  window.__QUORVEL_WINDOW__ = { label: params.get("label") || "main" };
  window.__calls = [];
  window.__answers = JSON.parse(params.get("answers") || "{}");
  var bridge = {
    postMessage: function (raw) {
      var m = JSON.parse(raw);
      window.__calls.push(m);
      var a = window.__answers[m.command];
      if (a && a.error !== undefined) return Promise.resolve(JSON.stringify({ ok: false, error: a.error }));
      return Promise.resolve(JSON.stringify({ ok: true, value: a ? a.value : null }));
    },
  };
  try {
    window.webkit = { messageHandlers: { quorvel: bridge } };
  } catch (e) {}
  if (!window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.quorvel) {
    Object.defineProperty(window, "webkit", { value: { messageHandlers: { quorvel: bridge } }, configurable: true });
  }
})();
