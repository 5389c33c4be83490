// The dashboard's overview: server, pipeline, load and settings status from the REST routes, the
// live cursor from /ws, the content camera stream on request, and the customer folders with
// their rebuild when some are missing. The design size the server writes into the page
// (window.__KIOSK_FIT) scales the page to the dashboard window.
(function () {
  const fit = window.__KIOSK_FIT;
  if (fit && fit.w > 0 && fit.h > 0) {
    const scale = Math.min(window.innerWidth / fit.w, window.innerHeight / fit.h);
    if (scale > 0 && scale < 1) document.body.style.zoom = String(scale);
  }

  // Rows of [key, label, value]: each value in a <dd data-key=key>.
  function fill(id, rows) {
    const dl = document.getElementById(id);
    dl.textContent = '';
    for (const [key, label, v] of rows) {
      const dt = document.createElement('dt'); dt.textContent = label;
      const dd = document.createElement('dd'); dd.dataset.key = key;
      dd.textContent = typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v);
      dl.append(dt, dd);
    }
  }

  async function getJson(path, init) {
    const res = await fetch(path, Object.assign({ cache: 'no-store' }, init || {}));
    const body = await res.json().catch(() => null);
    return { ok: res.ok, status: res.status, body };
  }

  // One reading of a load record: its value with its unit, or why it was not measured.
  function reading(record, key, unit) {
    if (!record) return 'not measured (no answer)';
    const v = record[key];
    if (v === null || v === undefined) return 'not measured' + (record.error ? ' (' + record.error + ')' : '');
    return v + unit;
  }

  let cameraOk = false;
  async function refresh() {
    try {
      const [status, health, stats] = await Promise.all([getJson('/api/status'), getJson('/api/health'),
                                                         getJson('/api/system/stats')]);
      const p = health.body && health.body.pipeline || {};
      const s = stats.body || {};
      fill('system', [['server', 'server', status.body ? status.body.status : 'unreachable'],
                      ['clients', 'pages connected', status.body ? status.body.clients : '?'],
                      ['frames', 'frames processed', p.frames_processed], ['fps', 'frame rate', p.measured_fps],
                      ['cpu_busy', 'CPU load', reading(s.cpu, 'busy_pct', ' %')],
                      ['cpu_process', 'Velmora CPU', reading(s.cpu, 'process_pct', ' %')],
                      ['gpu_busy', 'GPU load', reading(s.gpu, 'busy_pct', ' %')],
                      ['gpu_temp', 'GPU temperature', reading(s.gpu, 'temp_c', ' \u00b0C')],
                      ['gpu_power', 'GPU power', reading(s.gpu, 'power_w', ' W')],
                      ['clock', 'server clock', s.server_ms ? new Date(s.server_ms).toLocaleTimeString() : '?']]);
      cameraOk = !!p.camera_ok;
      fill('camera', [['delivering', 'camera delivering', cameraOk ? 'yes' : 'no (looking for a camera)']]
        .concat(Object.entries(p.threads || {}).map(([name, t]) => ['thread_' + name, name + ' thread',
                                                                     t.alive ? 'alive' : 'not running'])));
      showCamera();
    } catch (e) {
      fill('system', [['server', 'server', 'unreachable']]);
    }
  }

  async function loadSettings() {
    const res = await getJson('/api/kiosk/status');
    if (!res.body || !res.body.config) {
      fill('settings', [['error', 'error', res.body ? res.body.error : res.status]]);
      return;
    }
    const c = res.body.config;
    fill('settings', [['startup_mode', 'start-up mode', c.startup_mode],
                      ['content', 'content', c.content_url || '(none)'], ['theme', 'theme', c.visual_theme],
                      ['cursor', 'cursor', c.gesture_cursor_enabled ? 'on' : 'off'],
                      ['click', 'click', c.gesture_click_enabled ? 'on' : 'off'],
                      ['body_backend', 'body backend', c.body_backend],
                      ['gpu_backend', 'GPU backend', c.body_backend_available ? 'available' : c.body_backend_reason]]);
  }

  // The customer folders: a panel when some are missing, with the rebuild from the install's
  // seed copy (which never replaces a file that is there).
  const folders = document.getElementById('folders');
  const foldersState = document.getElementById('folders-state');
  const rebuild = document.getElementById('folders-rebuild');
  const FOLDER_NAMES = { content: 'Content', themes: 'Themes', intro: 'Intro Videos', studio: 'Design Studio' };
  async function loadFolders(done) {
    const res = await getJson('/api/kiosk/user-folder');
    if (!res.body || !res.body.ok) {
      folders.hidden = false;
      foldersState.textContent = 'The customer folders could not be checked (status ' + res.status + ').';
      rebuild.hidden = true;
      return;
    }
    const missing = res.body.missing || [];
    folders.hidden = missing.length === 0 && !done;
    if (missing.length === 0) {
      foldersState.textContent = done || 'All customer folders are in ' + res.body.root + '.';
      rebuild.hidden = true;
      return;
    }
    const names = missing.map((k) => FOLDER_NAMES[k] || k).join(', ');
    foldersState.textContent = 'Missing from ' + res.body.root + ': ' + names + '.' +
      (res.body.can_restore ? '' : ' The install holds no copy to rebuild them from: reinstall Velmora.');
    rebuild.hidden = !res.body.can_restore;
  }
  rebuild.onclick = async () => {
    rebuild.disabled = true;
    const res = await getJson('/api/kiosk/user-folder/create', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    rebuild.disabled = false;
    if (res.ok && res.body) {
      await loadFolders('Rebuilt: ' + res.body.created.length + ' folder(s) and file(s) restored.');
    } else {
      foldersState.textContent = 'The rebuild failed (status ' + res.status + '); the server log says why.';
    }
  };

  function connect() {
    const live = document.getElementById('live');
    const ws = new WebSocket('ws://' + location.host + '/ws');
    ws.onopen = () => { live.textContent = 'live channel: connected'; live.className = 'pill on'; };
    ws.onmessage = (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg.type === 'pointer_fast') {
        const p = msg.payload.pointer || {};
        fill('pointer', [['visible', 'visible', p.visible], ['engaged', 'engaged', p.engaged],
                         ['shape', 'shape', p.cursor_shape],
                         ['position', 'position', Array.isArray(p.xy) ? p.xy.map((v) => v.toFixed(3)).join(', ') : '-'],
                         ['person', 'person', msg.payload.person_present ? 'present' : 'none']]);
      } else if (msg.type === 'controls_changed' || msg.type === 'theme_changed') {
        loadSettings();
      }
    };
    ws.onclose = () => {
      live.textContent = 'live channel: reconnecting'; live.className = 'pill off';
      setTimeout(connect, 1000);
    };
  }

  // The camera view: the stream only while it is shown and a camera delivers (closing it turns
  // the camera encoder off); without a camera a text says so instead of an empty picture.
  const img = document.getElementById('camview');
  const none = document.getElementById('camnone');
  const toggle = document.getElementById('camtoggle');
  let viewing = false;
  function showCamera() {
    const streaming = viewing && cameraOk;
    if (streaming && img.hidden) img.src = '/api/camera/mjpeg';
    if (!streaming && !img.hidden) img.removeAttribute('src');
    img.hidden = !streaming;
    none.hidden = !(viewing && !cameraOk);
    toggle.textContent = viewing ? 'Hide camera' : 'Show camera';
  }
  toggle.onclick = () => { viewing = !viewing; showCamera(); };

  fill('pointer', [['visible', 'visible', false]]);
  refresh(); loadSettings(); loadFolders(); connect();
  setInterval(refresh, 1000);
  window.__dashboardReady = true;
})();
