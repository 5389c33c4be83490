// The dashboard's overview: server, pipeline and settings status from the REST routes, the live
// cursor from /ws, and the content camera stream on request. The design size the server writes
// into the page (window.__KIOSK_FIT) scales the page to the dashboard window.
(function () {
  const fit = window.__KIOSK_FIT;
  if (fit && fit.w > 0 && fit.h > 0) {
    const scale = Math.min(window.innerWidth / fit.w, window.innerHeight / fit.h);
    if (scale > 0 && scale < 1) document.body.style.zoom = String(scale);
  }

  function fill(id, entries) {
    const dl = document.getElementById(id);
    dl.textContent = '';
    for (const [k, v] of entries) {
      const dt = document.createElement('dt'); dt.textContent = k;
      const dd = document.createElement('dd'); dd.textContent = typeof v === 'object' ? JSON.stringify(v) : String(v);
      dl.append(dt, dd);
    }
  }

  async function getJson(path) {
    const res = await fetch(path, { cache: 'no-store' });
    const body = await res.json().catch(() => null);
    return { ok: res.ok, status: res.status, body };
  }

  async function refresh() {
    try {
      const [status, health, stats] = await Promise.all([getJson('/api/status'), getJson('/api/health'),
                                                         getJson('/api/system/stats')]);
      const p = health.body && health.body.pipeline || {};
      fill('system', [['server', status.body ? status.body.status : 'unreachable'],
                      ['pages connected', status.body ? status.body.clients : '?'],
                      ['frames processed', p.frames_processed], ['frame rate', p.measured_fps],
                      ['server clock', stats.body ? new Date(stats.body.server_ms).toLocaleTimeString() : '?']]);
      fill('camera', [['camera delivering', p.camera_ok ? 'yes' : 'no (looking for a camera)']]
        .concat(Object.entries(p.threads || {}).map(([name, t]) => [name + ' thread', t.alive ? 'alive' : 'not running'])));
    } catch (e) {
      fill('system', [['server', 'unreachable']]);
    }
  }

  async function loadSettings() {
    const res = await getJson('/api/kiosk/status');
    if (!res.body || !res.body.config) { fill('settings', [['error', res.body ? res.body.error : res.status]]); return; }
    const c = res.body.config;
    fill('settings', [['start-up mode', c.startup_mode], ['content', c.content_url || '(none)'],
                      ['theme', c.visual_theme], ['cursor', c.gesture_cursor_enabled ? 'on' : 'off'],
                      ['click', c.gesture_click_enabled ? 'on' : 'off'], ['body backend', c.body_backend],
                      ['GPU backend', c.body_backend_available ? 'available' : c.body_backend_reason]]);
  }

  function connect() {
    const live = document.getElementById('live');
    const ws = new WebSocket('ws://' + location.host + '/ws');
    ws.onopen = () => { live.textContent = 'live channel: connected'; live.className = 'pill on'; };
    ws.onmessage = (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg.type === 'pointer_fast') {
        const p = msg.payload.pointer || {};
        fill('pointer', [['visible', p.visible], ['engaged', p.engaged], ['shape', p.cursor_shape],
                         ['position', Array.isArray(p.xy) ? p.xy.map((v) => v.toFixed(3)).join(', ') : '-'],
                         ['person', msg.payload.person_present ? 'present' : 'none']]);
      } else if (msg.type === 'controls_changed' || msg.type === 'theme_changed') {
        loadSettings();
      }
    };
    ws.onclose = () => {
      live.textContent = 'live channel: reconnecting'; live.className = 'pill off';
      setTimeout(connect, 1000);
    };
  }

  const img = document.getElementById('camview');
  document.getElementById('camtoggle').onclick = (ev) => {
    // The stream runs only while it is shown: closing it turns the camera encoder off.
    if (img.hidden) { img.src = '/api/camera/mjpeg'; img.hidden = false; ev.target.textContent = 'Hide camera'; }
    else { img.removeAttribute('src'); img.hidden = true; ev.target.textContent = 'Show camera'; }
  };

  fill('pointer', [['visible', false]]);
  refresh(); loadSettings(); connect();
  setInterval(refresh, 1000);
})();
