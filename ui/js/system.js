// The System page: the server's state and the machine's load, the version with the update
// check, download and install, remote access with its access code, the sound settings and the
// microphone, feedback, and the help links. Every button shows the route's own answer.
(function () {
  const V = window.Velmora;
  const $ = (id) => document.getElementById(id);

  // ---- Status ----
  // One reading of a load record: its value with its unit, or why it was not measured.
  function reading(record, key, unit) {
    if (!record) return 'not measured (no answer)';
    const v = record[key];
    if (v === null || v === undefined) return 'not measured' + (record.error ? ' (' + record.error + ')' : '');
    return v + unit;
  }
  // One model stage in a line: what runs it and how fast, from whichever of these it reports.
  function stage(s) {
    if (!s) return 'not running';
    const parts = [];
    if (s.label || s.model) parts.push(s.label || s.model);
    if (s.device) parts.push(s.device);
    const fps = s.out_fps !== undefined ? s.out_fps : s.delivered_fps;
    if (fps !== undefined && fps !== null) parts.push(fps + ' fps');
    if (s.infer_ms !== undefined && s.infer_ms !== null) parts.push(s.infer_ms + ' ms a run');
    return parts.length ? parts.join(', ') : 'running';
  }
  async function refresh() {
    const [status, health, stats] = await Promise.all([V.call('GET', '/api/status'), V.call('GET', '/api/health'),
                                                       V.call('GET', '/api/system/stats')]);
    const p = (health.body && health.body.pipeline) || {};
    const s = stats.body || {};
    const rows = [['server', 'server', status.ok ? status.body.status : 'unreachable (' + V.refusal(status) + ')'],
                  ['clients', 'pages connected', status.ok ? status.body.clients : '?'],
                  ['frames', 'frames processed', p.frames_processed === undefined ? '-' : p.frames_processed],
                  ['fps', 'frame rate', p.measured_fps === undefined ? '-' : p.measured_fps + ' fps'],
                  ['cpu_busy', 'CPU load', reading(s.cpu, 'busy_pct', ' %')],
                  ['cpu_process', 'Velmora CPU', reading(s.cpu, 'process_pct', ' %')],
                  ['gpu_busy', 'GPU load', reading(s.gpu, 'busy_pct', ' %')]];
    // A GPU that could not be read at all says why once, not on every row.
    const g = s.gpu || {};
    if (!g.error || g.temp_c !== null || g.power_w !== null) {
      rows.push(['gpu_temp', 'GPU temperature', reading(s.gpu, 'temp_c', ' \u00b0C')],
                ['gpu_power', 'GPU power', reading(s.gpu, 'power_w', ' W')]);
    }
    rows.push(['clock', 'server clock', s.server_ms ? new Date(s.server_ms).toLocaleTimeString() : '?']);
    for (const [name, t] of Object.entries(p.threads || {})) {
      rows.push(['thread_' + name, name + ' thread', t.alive ? 'alive' : 'not running']);
    }
    V.fill($('system'), rows);
    V.fill($('models'), Object.entries(s.models || {}).map(([name, m]) => ['model_' + name, name, stage(m)]));
  }

  // ---- Version and updates ----
  let offer = null;
  async function loadVersion() {
    const res = await V.call('GET', '/api/version');
    if (!res.ok || !res.body) { V.fill($('version'), [['error', 'version', V.refusal(res)]]); return; }
    const v = res.body;
    const rows = [['version', 'version', v.version], ['channel', 'channel', v.channel], ['build_date', 'built', v.build_date],
                  ['software_id', 'software', v.software_id]];
    // The device id is the machine's own line: when it cannot be read, that line says why.
    rows.push(['device_id', 'device', v.device_id || 'could not be read: ' + (v.device_id_error || 'no reason given')]);
    rows.push(['install', 'installed in', v.install]);
    V.fill($('version'), rows);
  }
  function offerButtons() {
    $('update-download').hidden = !offer;
    $('update-apply').hidden = !offer;
    if (offer) {
      $('update-download').textContent = 'Download version ' + offer.version;
      $('update-apply').textContent = 'Install version ' + offer.version;
    }
  }
  $('update-check').onclick = async () => {
    const el = $('update-result');
    V.show(el, 'Asking for updates...', true);
    const res = await V.call('POST', '/api/updates/check');
    offer = res.ok && res.body.update ? res.body.update : null;
    offerButtons();
    if (V.serverFailed(res)) {
      V.show(el, 'The update check failed: ' + V.LOG + ' has the cause.', false);
      return;
    }
    V.report(el, res, () => offer ? 'Version ' + offer.version + ' is offered: download it, then install it.'
                                   : 'No update is offered: this version is current.');
  };
  $('update-download').onclick = async () => {
    const el = $('update-result');
    V.show(el, 'Downloading version ' + offer.version + '...', true);
    V.report(el, await V.call('POST', '/api/updates/download', offer),
             (b) => 'Version ' + b.version + ' downloaded (' + b.size + ' bytes) and verified: install it when the kiosk may restart.');
  };
  $('update-apply').onclick = async () => {
    V.report($('update-result'), await V.call('POST', '/api/updates/apply', { version: offer.version }), (b) => b.message);
  };

  // ---- Remote access ----
  async function loadRemote() {
    const res = await V.call('GET', '/api/auth/status');
    if (!res.ok || !res.body) { V.fill($('remote-state'), [['error', 'state', V.refusal(res)]]); return; }
    const a = res.body;
    $('remote-enabled').checked = a.remote_enabled === true;
    $('remote-enabled').disabled = !a.is_local;
    $('regenerate').hidden = !a.is_local;
    $('logout').hidden = a.is_local;
    const rows = [['remote_enabled', 'remote access', a.remote_enabled ? 'on' : 'off']];
    if (a.is_local) {
      rows.push(['access_code', 'access code', a.access_code || '-']);
      rows.push(['address', 'address from elsewhere', a.lan_ip ? 'http://' + a.lan_ip + ':' + (location.port || '80') + '/kiosk'
                                                               : 'this machine has no network address']);
    } else {
      rows.push(['signed_in', 'this browser', a.authenticated ? 'signed in' : 'not signed in']);
    }
    V.fill($('remote-state'), rows);
  }
  $('remote-form').onchange = async () => {
    const res = await V.call('POST', '/api/auth/remote_toggle', { enabled: $('remote-enabled').checked });
    V.report($('remote-result'), res, (b) => (b.remote_enabled ? 'Remote access is on. ' : 'Remote access is off.') +
                                             (b.restart_message || ''));
    loadRemote();
  };
  $('regenerate').onclick = async () => {
    V.report($('remote-result'), await V.call('POST', '/api/auth/regenerate'),
             (b) => 'New access code: ' + b.access_code + '. Other browsers must enter it again.');
    loadRemote();
  };
  $('logout').onclick = async () => {
    const res = await V.call('POST', '/api/auth/logout');
    if (V.report($('remote-result'), res, 'Logged out')) location.href = '/ui/login.html';
  };

  // ---- Sound ----
  async function loadAudio() {
    const res = await V.call('GET', '/api/audio/input/devices');
    const sel = $('audio-devices');
    sel.textContent = '';
    sel.append(V.h('option', { value: '', textContent: 'none' }));
    let settings = res.ok ? res.body.settings : null;
    if (res.ok) {
      for (const d of res.body.devices) {
        sel.append(V.h('option', { value: d.id, textContent: d.name + (d.active ? '' : ' (' + d.state + ')') }));
      }
      $('audio-note').textContent = res.body.devices.length ? '' : 'This machine lists no microphone.';
    } else {
      $('audio-note').textContent = 'The microphones could not be listed: ' + V.refusal(res);
      const st = await V.call('GET', '/api/audio/input/status');
      settings = st.ok ? st.body.settings : null;
    }
    if (!settings) return;
    const stored = settings.audio_input_device;
    if (stored && !sel.querySelector('option[value="' + CSS.escape(stored) + '"]')) {
      sel.append(V.h('option', { value: stored, textContent: (settings.audio_input_name || stored) + ' (not listed now)' }));
    }
    V.setValues($('audio-form'), Object.assign({}, settings, { audio_input_device: stored || '' }));
  }
  $('audio-form').onsubmit = async (ev) => {
    ev.preventDefault();
    const body = V.values($('audio-form'));
    if (body.audio_input_device === '') body.audio_input_device = null;  // no microphone chosen
    // The sound route takes only numbers here and has no words of its own for the page when a
    // field is empty: the page says its rule first.
    for (const [key, label, most] of [['audio_volume', 'The volume', 1], ['audio_input_gain', 'The input gain', 4]]) {
      if (typeof body[key] !== 'number' || !Number.isFinite(body[key])) {
        V.show($('audio-result'), label + ' must be a number from 0 to ' + most + ': the field is empty.', false);
        return;
      }
    }
    V.report($('audio-result'), await V.call('POST', '/api/audio/settings', body), 'Sound saved');
    loadAudio();
  };
  async function loadInput() {
    const res = await V.call('GET', '/api/audio/input/status');
    if (!res.ok || !res.body) { V.fill($('audio-input'), [['error', 'state', V.refusal(res)]]); return; }
    const i = res.body.input;
    V.fill($('audio-input'), [['open', 'open', i.open ? 'yes, ' + i.rate + ' Hz, ' + i.channels + ' channel(s)' : 'no (no page listens)'],
                              ['device', 'device', i.device ? i.device.name : 'none chosen'],
                              ['subscribers', 'pages listening', i.subscribers],
                              ['error', 'last error', i.error || 'none']]);
  }

  // ---- Feedback ----
  async function loadFeedback() {
    const res = await V.call('GET', '/api/feedback/status');
    $('feedback-state').textContent = !res.ok ? 'The feedback state could not be read: ' + V.refusal(res)
      : res.body.submitted ? 'Thank you: your survey reached us. You can still send more.'
      : 'Tell us how Velmora works for you, or ask for help.';
  }
  $('feedback-form').onsubmit = async (ev) => {
    ev.preventDefault();
    const f = V.values($('feedback-form'));
    const body = { type: f.type, ratings: f.rating ? { overall: Number(f.rating) } : {},
                   comments: f.comments.trim() ? { text: f.comments.trim() } : {} };
    V.show($('feedback-result'), 'Sending...', true);
    const res = await V.call('POST', '/api/feedback/submit', body);
    if (V.report($('feedback-result'), res, 'Sent. Thank you.')) $('feedback-form').reset();
    loadFeedback();
  };
  $('feedback-snooze').onclick = async () => {
    V.report($('feedback-result'), await V.call('POST', '/api/feedback/snooze'), 'We will ask again later.');
    const banner = document.getElementById('feedback-banner');
    if (banner) banner.hidden = true;
  };

  // ---- Help ----
  for (const b of document.querySelectorAll('button[data-help]')) {
    b.onclick = async () => {
      V.report($('help-result'), await V.call('POST', '/api/help' + (b.dataset.help ? '?' + b.dataset.help : '')),
               (a) => 'Opened in your browser: ' + a.url);
    };
  }

  (async () => {
    await Promise.all([refresh(), loadVersion(), loadRemote(), loadAudio(), loadInput(), loadFeedback()]);
    setInterval(refresh, 1000);
    setInterval(loadInput, 2000);
    if (location.hash === '#feedback') $('feedback').scrollIntoView();
    V.ready();
  })();
})();
