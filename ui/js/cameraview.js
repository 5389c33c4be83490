// The Camera View: the mirrored camera picture with the manual PTZ controls above it. Aim at
// angles in the range box, zoom, re-centre, hand back to follow; click the picture to centre
// that point, drag it or hold an arrow key to steer. The picture is shown mirrored, so points
// and directions are turned back into the raw frame's before they are sent. Every refusal of
// the camera (no PTZ on this camera, re-centring, no position yet) is shown above the picture.
(function () {
  const V = window.Velmora;
  const $ = (id) => document.getElementById(id);
  const result = $('ptz-result');

  async function ptz(path, body, done) {
    const res = await V.call('POST', path, body);
    if (done !== null || !res.ok) V.report(result, res, done);
    return res.ok;
  }

  // ---- The range box: pan across, tilt up and down, within the camera's limits when known. ----
  let limits = null;
  const range = $('range');
  const lim = () => limits || { pan_deg: 180, tilt_deg: 90 };
  function place(dot, pan, tilt) {
    const l = lim();
    const x = Math.min(1, Math.max(0, (pan / l.pan_deg + 1) / 2));
    const y = Math.min(1, Math.max(0, (1 - tilt / l.tilt_deg) / 2));
    dot.style.left = (x * 100) + '%';
    dot.style.top = (y * 100) + '%';
  }
  function aim(pan, tilt) {
    $('pan').value = pan; $('tilt').value = tilt;
    place($('aimed'), pan, tilt);
    return ptz('/api/ptz/aim', { pan_deg: pan, tilt_deg: tilt }, 'Aiming at pan ' + pan + '\u00b0, tilt ' + tilt + '\u00b0');
  }
  range.onclick = (ev) => {
    const r = range.getBoundingClientRect();
    const l = lim();
    aim(Math.round(((ev.clientX - r.left) / r.width * 2 - 1) * l.pan_deg),
        Math.round((1 - (ev.clientY - r.top) / r.height * 2) * l.tilt_deg));
  };
  $('aim').onclick = () => aim(Number($('pan').value), Number($('tilt').value));

  // ---- Zoom, re-centre, follow ----
  const zoom = $('zoom');
  zoom.oninput = () => { $('zoom-value').textContent = (zoom.value / 100).toFixed(2) + 'x'; };
  zoom.onchange = () => ptz('/api/ptz/zoom', { zoom: Number(zoom.value) }, 'Zoom ' + (zoom.value / 100).toFixed(2) + 'x');
  $('home').onclick = () => ptz('/api/ptz/home', undefined, 'Re-centring the camera');
  // The hand-back always succeeds on the server, but with no camera delivering there is nothing
  // to follow with: the page says so as a failure.
  $('resume').onclick = async () => {
    const res = await V.call('POST', '/api/ptz/resume');
    if (!res.ok) { V.report(result, res, ''); return; }
    if (!delivering) {
      V.show(result, 'No camera delivers a picture, so nothing follows the person in control: the camera follows ' +
             'them again once one delivers.', false);
    } else {
      V.show(result, 'The camera follows the person in control again', true);
    }
  };

  // ---- Steering: a held drag or arrow key sends its direction every 100 ms; letting go sends
  // (0, 0). Directions are the picture's as seen, x turned back for the mirror. ----
  let dir = null;
  let ticker = null;
  function steer(d) {
    const was = dir;
    dir = d;
    if (d && !ticker) {
      const send = () => ptz('/api/ptz/velocity', { x: -dir.x, y: dir.y }, null);
      send();
      ticker = setInterval(send, 100);
      V.show(result, 'Steering the camera', true);
    } else if (!d && ticker) {
      clearInterval(ticker);
      ticker = null;
      if (was) ptz('/api/ptz/velocity', { x: 0, y: 0 }, 'Stopped');
    }
  }
  const KEYS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  const held = new Set();
  function keysDir() {
    let x = 0, y = 0;
    for (const k of held) { x += KEYS[k][0]; y += KEYS[k][1]; }
    return held.size ? { x: Math.max(-1, Math.min(1, x)), y: Math.max(-1, Math.min(1, y)) } : null;
  }
  document.addEventListener('keydown', (ev) => {
    if (!KEYS[ev.key] || ev.target.closest('input, select, textarea')) return;
    ev.preventDefault();
    if (held.has(ev.key)) return;
    held.add(ev.key);
    steer(keysDir());
  });
  document.addEventListener('keyup', (ev) => {
    if (!held.delete(ev.key)) return;
    steer(keysDir());
  });
  window.addEventListener('blur', () => { held.clear(); steer(null); });

  // The picture's own box inside the view (it is letterboxed when its shape differs).
  const view = $('view');
  const img = $('picture');
  function pictureBox() {
    const r = view.getBoundingClientRect();
    if (!img.naturalWidth || !img.naturalHeight) return r;
    const s = Math.min(r.width / img.naturalWidth, r.height / img.naturalHeight);
    const w = img.naturalWidth * s, h = img.naturalHeight * s;
    return { left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h };
  }
  let press = null;
  view.addEventListener('pointerdown', (ev) => {
    if (img.hidden) return;
    press = { x: ev.clientX, y: ev.clientY, dragging: false };
    view.setPointerCapture(ev.pointerId);
  });
  view.addEventListener('pointermove', (ev) => {
    if (!press) return;
    const dx = ev.clientX - press.x, dy = ev.clientY - press.y;
    if (!press.dragging && Math.hypot(dx, dy) < 6) return;
    press.dragging = true;
    const b = pictureBox();
    const clamp = (v) => Math.max(-1, Math.min(1, v));
    steer({ x: clamp(dx / (b.width / 4)), y: clamp(dy / (b.height / 4)) });
  });
  view.addEventListener('pointerup', (ev) => {
    if (!press) return;
    const wasDrag = press.dragging;
    press = null;
    if (wasDrag) { steer(null); return; }
    const b = pictureBox();
    const fx = (ev.clientX - b.left) / b.width, fy = (ev.clientY - b.top) / b.height;
    if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return;
    const raw = { x: Number((1 - fx).toFixed(4)), y: Number(fy.toFixed(4)) };
    ptz('/api/ptz/center', raw, 'Centring on that point');
  });

  // The picture only while the camera delivers; closing the stream turns its encoder off. A
  // stream never ends, so it starts once the page has loaded (it would hold the load back).
  let loaded = document.readyState === 'complete';
  let delivering = false;
  function showPicture() {
    const on = delivering && loaded;
    if (on && img.hidden) img.src = '/api/camera/mjpeg';
    if (!on && !img.hidden) img.removeAttribute('src');
    img.hidden = !on;
    $('no-picture').hidden = delivering;
  }
  window.addEventListener('load', () => { loaded = true; showPicture(); });
  V.onCamera((st) => { delivering = !!(st && st.camera_ok); showPicture(); });

  // ---- Follow settings and the camera's own reading (from the set-up metrics once the camera
  // has been detected on the Input page). ----
  async function loadFollow() {
    const res = await V.call('GET', '/api/kiosk/status');
    if (res.ok && res.body) V.setValues($('follow'), res.body.config);
    else V.show($('follow-result'), 'The follow settings could not be read: ' + V.refusal(res), false);
  }
  $('follow').onsubmit = async (ev) => {
    ev.preventDefault();
    const res = await V.call('POST', '/api/kiosk/config', V.values($('follow')));
    V.report($('follow-result'), res, 'Follow settings saved');
    if (res.ok) loadFollow();
  };
  async function loadReading() {
    const res = await V.call('GET', '/api/camera/setup/metrics');
    const m = res.ok && res.body ? res.body.metrics : null;
    if (!m || !m.ready) {
      $('range-note').textContent = "The camera's limits are read once it is detected on the Input page.";
      V.fill($('reading'), [['ready', 'reading', m ? 'none yet: detect the camera on the Input page'
                                                   : V.refusal(res)]]);
      $('position').hidden = true;
      return;
    }
    limits = m.ptz_limits || null;
    $('range-note').textContent = limits ? 'Pan \u00b1' + limits.pan_deg + '\u00b0, tilt \u00b1' + limits.tilt_deg + '\u00b0'
                                         : '';
    const p = m.ptz;
    $('position').hidden = !p;
    if (p) place($('position'), p.pan_deg, p.tilt_deg);
    V.fill($('reading'), [['ptz_available', 'PTZ control', m.ptz_available ? 'yes' : 'no (this camera backend has none)'],
                          ['position', 'position', p ? 'pan ' + p.pan_deg + '\u00b0, tilt ' + p.tilt_deg + '\u00b0, zoom ' + p.zoom : 'not read yet'],
                          ['following', 'following', m.ptz_tracking ? 'yes' : 'no' + (m.ptz_reason ? ' (' + m.ptz_reason + ')' : '')],
                          ['hold', 'manual hold', (m.ptz_manual_hold_s || 0) + ' s left']]);
  }
  place($('aimed'), 0, 0);
  (async () => {
    await Promise.all([loadFollow(), loadReading()]);
    setInterval(loadReading, 1500);
    V.ready();
  })();
})();
