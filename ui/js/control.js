// The operator's control page: the kiosk settings form, window buttons, camera modes, PTZ and
// the Output page's settings. Every form sends only the fields it shows, typed as the server
// checks them (true/false for switches, numbers for numbers), and shows the server's answer:
// the forms skip the browser's own checks so the operator reads the server's exact refusal.
(function () {
  const message = document.getElementById('message');
  function say(text, ok) { message.textContent = text; message.className = 'pill ' + (ok ? 'on' : 'off'); }

  async function call(method, path, body) {
    const init = { method, cache: 'no-store', headers: {} };
    if (body !== undefined) { init.headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(body); }
    const res = await fetch(path, init);
    // JSON answers, and the plain-text refusals some routes give (PTZ): the text is the reason.
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch (e) { json = null; }
    return { ok: res.ok, status: res.status, body: json, text };
  }
  function report(res, done) {
    if (res.ok) say(done, true);
    else say((res.body && res.body.error) || res.text || ('failed: ' + res.status), false);
  }

  // A form's fields as the server's types.
  function values(form) {
    const out = {};
    for (const el of form.elements) {
      if (!el.name) continue;
      if (el.type === 'checkbox') out[el.name] = el.checked;
      else if (el.type === 'number') out[el.name] = el.value === '' ? null : Number(el.value);
      else out[el.name] = el.value;
    }
    return out;
  }
  function show(form, data) {
    for (const el of form.elements) {
      if (!el.name || !(el.name in data)) continue;
      if (el.type === 'checkbox') el.checked = data[el.name] === true;
      else el.value = data[el.name] === null ? '' : data[el.name];
    }
  }

  const settings = document.getElementById('settings');
  async function loadSettings() {
    const res = await call('GET', '/api/kiosk/status');
    if (!res.body || !res.body.config) return;
    const c = Object.assign({}, res.body.config, { kiosk_content_url: res.body.config.content_url });
    show(settings, c);
  }
  settings.onsubmit = async (ev) => {
    ev.preventDefault();
    report(await call('POST', '/api/kiosk/config', values(settings)), 'Settings saved');
  };

  const output = document.getElementById('output');
  // The Output counters under readable names, refreshed while the page is open.
  const STAT_NAMES = {
    osc_packets: 'OSC packets sent', vmc_packets: 'VMC packets sent', last_send_ts_ms: 'Last packet sent',
    last_error: 'Last send error', spout_available: 'Spout available', spout_running: 'Spout running',
    spout_fps: 'Spout frame rate', spout_error: 'Spout error',
  };
  function statText(key, v) {
    if (v === null || v === undefined) return key.endsWith('error') ? 'none' : '-';
    if (typeof v === 'boolean') return v ? 'yes' : 'no';
    if (key.endsWith('_ts_ms')) return new Date(v).toLocaleTimeString();
    return String(v);
  }
  function showStats(stats) {
    const dl = document.getElementById('output-stats');
    dl.textContent = '';
    for (const [k, v] of Object.entries(stats || {})) {
      const dt = document.createElement('dt'); dt.textContent = STAT_NAMES[k] || k.replace(/_/g, ' ');
      const dd = document.createElement('dd'); dd.dataset.key = k; dd.textContent = statText(k, v);
      dl.append(dt, dd);
    }
  }
  async function loadOutput(withForm) {
    const res = await call('GET', '/api/output/status');
    if (!res.body || !res.body.config) return;
    if (withForm) show(output, res.body.config);
    showStats(res.body.stats);
  }
  output.onsubmit = async (ev) => {
    ev.preventDefault();
    report(await call('POST', '/api/output/config', values(output)), 'Output saved');
    loadOutput(false);
  };

  const modes = document.getElementById('modes');
  const modesNote = document.getElementById('modes-note');
  const modeResult = document.getElementById('mode-result');
  let noModeWhy = 'the camera list has not been read yet';
  function row(dl, key, label, value) {
    const dt = document.createElement('dt'); dt.textContent = label;
    const dd = document.createElement('dd'); dd.dataset.key = key; dd.textContent = String(value);
    dl.append(dt, dd);
  }
  async function loadCamera() {
    const st = await call('GET', '/api/camera/status');
    const dl = document.getElementById('camera');
    dl.textContent = '';
    if (st.body) {
      row(dl, 'delivering', 'delivering', st.body.camera_ok ? 'yes' : 'no');
      row(dl, 'mode', 'mode', st.body.width + 'x' + st.body.height + ' @ ' + st.body.fps);
      row(dl, 'measured', 'measured', st.body.fps_delivered + ' fps');
      row(dl, 'notice', 'notice', st.body.banner ? st.body.banner.title : '-');
    }
    // The modes each attached camera's driver lists; an empty list says why it is empty.
    const f = await call('GET', '/api/camera/formats');
    modes.textContent = '';
    const notes = [];
    const cameras = (f.body && f.body.cameras) || [];
    for (const cam of cameras) {
      if (cam.error) notes.push(cam.name + ': its modes could not be read (' + cam.error + ')');
      for (const m of cam.modes) {
        const o = document.createElement('option');
        o.value = JSON.stringify({ index: cam.index, width: m.width, height: m.height, fps: m.fps });
        o.textContent = cam.name + ': ' + m.width + 'x' + m.height + ' @ ' + m.fps;
        o.selected = cam.current && st.body && m.width === st.body.width && m.height === st.body.height &&
                     m.fps === st.body.fps;
        modes.append(o);
      }
    }
    if (!f.ok) noModeWhy = 'the camera list could not be read: ' + ((f.body && f.body.error) || f.status);
    else if (cameras.length === 0) noModeWhy = 'no camera is attached (connect one, then reload this page)';
    else noModeWhy = 'the attached cameras list no mode';
    if (modes.options.length === 0) {
      const o = document.createElement('option');
      o.disabled = true; o.value = ''; o.textContent = 'No camera modes: ' + noModeWhy;
      modes.append(o);
      notes.unshift('No camera modes: ' + noModeWhy + '.');
    }
    modesNote.textContent = notes.join(' ');
  }
  document.getElementById('apply-mode').onclick = async () => {
    if (!modes.value) {
      modeResult.textContent = 'No mode to use: ' + noModeWhy + '.';
      say(modeResult.textContent, false);
      return;
    }
    modeResult.textContent = 'Switching the camera mode...';
    const res = await call('POST', '/api/camera/mode', JSON.parse(modes.value));
    report(res, 'Camera mode applied');
    modeResult.textContent = message.textContent;
    if (res.ok) loadCamera();
  };

  for (const b of document.querySelectorAll('button[data-post]')) {
    b.onclick = async () => {
      const body = b.dataset.body ? JSON.parse(b.dataset.body) : undefined;
      report(await call('POST', b.dataset.post, body), b.textContent + ': done');
    };
  }

  loadSettings(); loadOutput(true); loadCamera();
  setInterval(() => loadOutput(false), 2000);
  window.__controlReady = true;
})();
