#include "page_scripts.h"

namespace velmora::shell {

// Called as (function (mode) {...})("kiosk"); `mode` chooses the context-menu rule. Runs in the
// bridge's own world: it shares the document with the page but none of its scripts, so only it
// reaches the binding.
const char* const KEY_BRIDGE = R"JS((function (mode) {
  if (window.__vqBridge) return;
  window.__vqBridge = true;
  const report = (record) => {
    try { if (typeof window.__vqShell === 'function') window.__vqShell(JSON.stringify(record)); } catch (e) {}
  };
  const isText = (t) => !!t && (t.isContentEditable || t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' ||
                                t.tagName === 'SELECT');
  const closes = (e) => e.key === 'Escape' || ((e.key === ' ' || e.code === 'Space') && !isText(e.target));
  const top = window === window.top;
  const onDashboard = () => {
    const p = location.pathname;
    return p === '/kiosk' || p === '/kiosk/' || p.startsWith('/ui/');
  };
  addEventListener('keydown', (e) => {
    if (!top) {
      if (closes(e) || e.key === '+' || e.key === '=' || e.key === '-') {
        try { window.top.postMessage({type: 'vq-key', key: e.key, code: e.code}, '*'); } catch (err) {}
      }
      return;
    }
    if (closes(e)) {
      if (onDashboard()) return;
      e.preventDefault();
      try { fetch('/api/kiosk/exit', {method: 'POST', keepalive: true}).catch(() => {}); } catch (err) {}
      return;
    }
    if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
      try {
        const f = document.getElementById('contentFrame');
        if (f && f.contentWindow) {
          f.contentWindow.dispatchEvent(new KeyboardEvent('keydown', {key: e.key, code: e.code, bubbles: true}));
        }
      } catch (err) {}
    }
  }, true);
  addEventListener('message', (m) => {
    const d = m.data;
    if (!d) return;
    // A refusal of the page guard (the page's own world, same window): the origin is the one
    // this document has, whatever the message says.
    if (d.type === 'vq-refused' && m.source === window && (d.kind === 'media' || d.kind === 'prompt')) {
      report({kind: d.kind, origin: location.origin, requested: Number(d.requested) | 0});
      return;
    }
    if (!top || d.type !== 'vq-key' || !d.key) return;
    if (!['Escape', ' ', '+', '=', '-'].includes(d.key)) return;
    window.dispatchEvent(new KeyboardEvent('keydown', {key: d.key, code: d.code || '', bubbles: true}));
  });
  if (top) {
    const size = () => report({kind: 'viewport', width: innerWidth, height: innerHeight, scale: devicePixelRatio});
    addEventListener('resize', size);
    addEventListener('DOMContentLoaded', size);
  }
  addEventListener('contextmenu', (e) => {
    if (mode === 'window') {
      const t = e.target;
      const sel = String(window.getSelection ? window.getSelection() : '');
      if (isText(t) || sel.length > 0) return;
    }
    e.preventDefault();
  }, true);
}))JS";

// Runs in the page's own world, where its calls to the device and permission functions are:
// devices belong to the application and no permission prompt can be answered here, so every
// request fails at once, and the bridge is told (it reports the refusal for this document).
const char* const PAGE_GUARD = R"JS((function () {
  const told = (kind, requested) => {
    try { window.postMessage({type: 'vq-refused', kind, requested}, '*'); } catch (e) {}
  };
  const refuse = (name) => new DOMException(name + ' refused by the kiosk', 'NotAllowedError');
  const md = navigator.mediaDevices;
  if (md) {
    const wrap = (fn, bits) => function (c) {
      told('media', bits(c || {}));
      return Promise.reject(refuse(fn));
    };
    try {
      md.getUserMedia = wrap('getUserMedia', (c) => (c.audio ? 1 : 0) | (c.video ? 2 : 0));
      md.getDisplayMedia = wrap('getDisplayMedia', (c) => 8 | (c.audio ? 4 : 0));
    } catch (e) {}
  }
  try {
    if (window.Notification) {
      Notification.requestPermission = function (cb) {
        told('prompt', 1 << 15);
        if (typeof cb === 'function') cb('denied');
        return Promise.resolve('denied');
      };
    }
    if (navigator.geolocation) {
      const deny = function (ok, fail) {
        told('prompt', 1 << 9);
        if (typeof fail === 'function') setTimeout(() => fail({code: 1, message: 'refused', PERMISSION_DENIED: 1}), 0);
        return 0;
      };
      navigator.geolocation.getCurrentPosition = deny;
      navigator.geolocation.watchPosition = deny;
    }
  } catch (e) {}
})())JS";

const char* const CAPABILITY_PROBE = R"JS((function () {
  let pdf = false;
  const f = document.getElementById('contentFrame');
  try {
    const w = f && f.contentWindow;
    pdf = !!w && typeof w.nextPage === 'function' && typeof w.prevPage === 'function';
  } catch (e) { pdf = false; }
  if (f) { try { f.focus(); } catch (e) {} }
  console.log('__vq:caps pdf=' + (pdf ? 1 : 0));
})())JS";

const char* const RENDERER_PROBE = R"JS((function () {
  let r = 'none';
  try {
    const c = document.createElement('canvas');
    const gl = c.getContext('webgl2') || c.getContext('webgl');
    if (gl) {
      const ext = gl.getExtension('WEBGL_debug_renderer_info');
      r = ext ? String(gl.getParameter(ext.UNMASKED_RENDERER_WEBGL)) : 'webgl (renderer withheld)';
    }
  } catch (e) { r = 'error: ' + e; }
  console.log('__vq:gpu ' + r);
})())JS";

}  // namespace velmora::shell
