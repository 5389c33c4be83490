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
    if (!d || !top || d.type !== 'vq-key' || !d.key) return;
    if (!['Escape', ' ', '+', '=', '-'].includes(d.key)) return;
    window.dispatchEvent(new KeyboardEvent('keydown', {key: d.key, code: d.code || '', bubbles: true}));
  });
  if (top) {
    const size = () => report({kind: 'viewport', width: innerWidth, height: innerHeight, scale: devicePixelRatio});
    addEventListener('resize', size);
    addEventListener('DOMContentLoaded', size);
  }
  // No engine menu ever opens. In a window, a text field offers the edit commands and a
  // selection elsewhere offers Copy, in a menu of the bridge's own (a closed shadow root, so the
  // page can neither read nor press its entries); the shell carries out the chosen command.
  const EDIT = [['undo', 'Undo'], ['redo', 'Redo'], ['cut', 'Cut'], ['copy', 'Copy'], ['paste', 'Paste'],
                ['delete', 'Delete'], ['selectAll', 'Select all']];
  const TEXT_INPUTS = ['', 'text', 'search', 'email', 'url', 'tel', 'password', 'number'];
  const editable = (t) => !!t && (t.isContentEditable || t.tagName === 'TEXTAREA' ||
                                  (t.tagName === 'INPUT' && TEXT_INPUTS.includes((t.getAttribute('type') || '').toLowerCase())));
  const selectedIn = (t) => {
    try {
      if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA')) return t.selectionStart !== t.selectionEnd;
    } catch (err) { return false; }
    return String(getSelection ? getSelection() : '').length > 0;
  };
  let menu = null;
  const closeMenu = () => { if (menu) { menu.remove(); menu = null; } };
  const openMenu = (x, y, entries) => {
    closeMenu();
    const host = document.createElement('div');
    host.style.cssText = 'all:initial;position:fixed;left:0;top:0;z-index:2147483647';
    const root = host.attachShadow({mode: 'closed'});
    const style = document.createElement('style');
    style.textContent = '.m{font:13px/24px sans-serif;background:#2b2b2b;color:#f0f0f0;border:1px solid #555;' +
      'padding:4px 0;min-width:160px;box-shadow:0 2px 8px rgba(0,0,0,.5);user-select:none;cursor:default}' +
      '.i{height:24px;padding:0 16px;white-space:nowrap}.i:hover{background:#3d6fb5}.off{color:#808080}' +
      '.off:hover{background:none}';
    const list = document.createElement('div');
    list.className = 'm';
    for (const [command, label, enabled] of entries) {
      const item = document.createElement('div');
      item.className = enabled ? 'i' : 'i off';
      item.textContent = label;
      item.addEventListener('click', (e) => {
        if (!e.isTrusted || !enabled) return;
        closeMenu();
        report({kind: 'edit', command});
      });
      list.appendChild(item);
    }
    root.append(style, list);
    // Pressing an entry keeps the focus and the selection in the field the menu is for.
    host.addEventListener('mousedown', (e) => { e.preventDefault(); e.stopPropagation(); }, true);
    (document.documentElement || document).appendChild(host);
    const w = list.offsetWidth, h = list.offsetHeight;
    host.style.left = Math.max(0, Math.min(x, innerWidth - w)) + 'px';
    host.style.top = Math.max(0, Math.min(y, innerHeight - h)) + 'px';
    menu = host;
  };
  addEventListener('mousedown', (e) => { if (menu && !e.composedPath().includes(menu)) closeMenu(); }, true);
  for (const gone of ['keydown', 'blur', 'resize', 'scroll']) addEventListener(gone, closeMenu, true);
  addEventListener('contextmenu', (e) => {
    e.preventDefault();
    closeMenu();
    if (mode !== 'window' || !e.isTrusted) return;
    const t = e.target;
    const selected = selectedIn(t);
    if (editable(t)) {
      const copies = selected && !(t.tagName === 'INPUT' && t.type === 'password');
      openMenu(e.clientX, e.clientY, EDIT.map(([command, label]) => [
        command, label,
        (command === 'cut' || command === 'copy') ? copies : command === 'delete' ? selected : true]));
    } else if (selected) {
      openMenu(e.clientX, e.clientY, [['copy', 'Copy', true]]);
    }
  }, true);
}))JS";

// Runs in the page's own world, where its calls to the device and permission functions are:
// devices belong to the application and no permission prompt can be answered here, so every
// request fails at once and is reported through the guard's binding. The binding is taken and
// removed before any script of the page runs, and each report carries the token the shell gave
// this script, so a page can report nothing itself. The report is put together from plain texts
// and numbers: nothing the page can redefine (JSON.stringify of an object, toJSON) sees the token.
const char* const PAGE_GUARD = R"JS((function (token, refusing, refusals) {
  const send = window.__vqGuard;
  try { delete window.__vqGuard; } catch (e) {}
  const quote = JSON.stringify;
  const origin = location.origin;
  const told = (kind, requested) => {
    try {
      if (typeof send === 'function') {
        send('{"token":"' + token + '","kind":"' + kind + '","origin":' + quote(String(origin)) +
             ',"requested":' + (requested | 0) + '}');
      }
    } catch (e) {}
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
  try { refusals(told, refusing); } catch (e) {}
}))JS";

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
