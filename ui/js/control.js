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
  async function loadOutput() {
    const res = await call('GET', '/api/output/status');
    if (!res.body || !res.body.config) return;
    show(output, res.body.config);
    const dl = document.getElementById('output-stats');
    dl.textContent = '';
    for (const [k, v] of Object.entries(res.body.stats || {})) {
      const dt = document.createElement('dt'); dt.textContent = k;
      const dd = document.createElement('dd'); dd.textContent = String(v);
      dl.append(dt, dd);
    }
  }
  output.onsubmit = async (ev) => {
    ev.preventDefault();
    report(await call('POST', '/api/output/config', values(output)), 'Output saved');
  };

  const modes = document.getElementById('modes');
  async function loadCamera() {
    const st = await call('GET', '/api/camera/status');
    const dl = document.getElementById('camera');
    dl.textContent = '';
    if (st.body) {
      for (const [k, v] of [['delivering', st.body.camera_ok ? 'yes' : 'no'], ['mode', st.body.width + 'x' + st.body.height + ' @ ' + st.body.fps],
                            ['measured', st.body.fps_delivered + ' fps'], ['notice', st.body.banner ? st.body.banner.title : '-']]) {
        const dt = document.createElement('dt'); dt.textContent = k;
        const dd = document.createElement('dd'); dd.textContent = String(v);
        dl.append(dt, dd);
      }
    }
    const f = await call('GET', '/api/camera/formats');
    modes.textContent = '';
    for (const cam of (f.body && f.body.cameras) || []) {
      for (const m of cam.modes) {
        const o = document.createElement('option');
        o.value = JSON.stringify({ index: cam.index, width: m.width, height: m.height, fps: m.fps });
        o.textContent = cam.name + ': ' + m.width + 'x' + m.height + ' @ ' + m.fps;
        modes.append(o);
      }
    }
  }
  document.getElementById('apply-mode').onclick = async () => {
    if (!modes.value) return;
    report(await call('POST', '/api/camera/mode', JSON.parse(modes.value)), 'Camera mode applied');
  };

  for (const b of document.querySelectorAll('button[data-post]')) {
    b.onclick = async () => {
      const body = b.dataset.body ? JSON.parse(b.dataset.body) : undefined;
      report(await call('POST', b.dataset.post, body), b.textContent + ': done');
    };
  }

  loadSettings(); loadOutput(); loadCamera();
  window.__controlReady = true;
})();
