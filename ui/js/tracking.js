// The Tracking page: the gesture and landmark switches, the body model (the GPU one only where
// it can run, with the reason where it cannot) and the GPU model's download with its progress,
// the live cursor from the live channel, and the body silhouette.
(function () {
  const V = window.Velmora;
  const $ = (id) => document.getElementById(id);
  let config = {};

  async function loadSettings() {
    const res = await V.call('GET', '/api/kiosk/status');
    if (!res.ok || !res.body) { V.show($('switches-result'), 'The settings could not be read: ' + V.refusal(res), false); return; }
    config = res.body.config;
    V.setValues($('switches'), config);
    const gpu = $('backend').querySelector('option[value=rtmw]');
    gpu.disabled = !config.body_backend_available;
    gpu.textContent = 'GPU whole-body model (RTMW)' + (config.body_backend_available ? '' : ': cannot run here');
    $('backend').value = config.body_backend;
    V.fill($('backend-state'), [
      ['body_backend', 'running', config.body_backend === 'rtmw' ? 'the GPU whole-body model' : 'the standard body model'],
      ['gpu', 'GPU body model', config.body_backend_available ? 'can run here' : config.body_backend_reason],
      ['tensorrt', 'TensorRT', config.body_backend_tensorrt ? 'present' : 'not present'],
      ['body_3d_active', 'metric 3D now', config.body_3d_active ? 'on' : 'off']]);
    $('download').textContent = config.body_backend_available && !config.body_backend_tensorrt
      ? 'Download TensorRT for the GPU body model' : 'Download the GPU body model';
  }
  async function write(el, body, done) {
    const res = await V.call('POST', '/api/kiosk/config', body);
    V.report(el, res, done);
    if (res.ok) await loadSettings();
  }
  $('switches').onsubmit = (ev) => {
    ev.preventDefault();
    write($('switches-result'), V.values($('switches')), 'Tracking settings saved');
  };
  $('backend-use').onclick = () => write($('backend-result'), { body_backend: $('backend').value },
                                         'Body model: ' + $('backend').selectedOptions[0].textContent);

  // ---- The GPU model's download: one run on the server, whose record this page polls. ----
  const OPTIMIZED = { built: "this machine's engines are built", no_tensorrt: 'TensorRT is not there: the GPU model runs on CUDA',
                      failed: 'an engine did not build: the GPU model runs on CUDA and builds again at its next start' };
  let polling = null;
  function showDownload(st) {
    // A run that failed has stopped where it was: its rows say so, not the step it was on.
    const failed = !st.running && !!st.error;
    const rows = failed
      ? [['step', 'step', 'failed' + (st.step && st.step !== 'starting' ? ' during ' + st.step : ' before it began')],
         ['phase', 'phase', 'stopped']]
      : [['step', 'step', st.step || 'not started'], ['phase', 'phase', st.phase || '-']];
    if (st.total > 0) rows.push(['package', 'package', st.index + ' of ' + st.total]);
    if ('total_mb' in st) rows.push(['total_mb', 'libraries', st.total_mb + ' MB']);
    if (st.optimized) rows.push(['optimized', 'engines', OPTIMIZED[st.optimized.replace('-', '_')] || st.optimized]);
    V.fill($('download-state'), rows);
    const bar = $('download-progress');
    bar.hidden = !st.running;
    if (st.total > 0) { bar.max = st.total; bar.value = Math.max(0, st.index - 1); } else bar.removeAttribute('value');
    const el = $('download-result');
    if (st.running) V.show(el, 'Downloading: ' + st.step, true);
    // The download's texts name the button by the server's name for it; this page's button has
    // its own label.
    else if (st.error) V.show(el, 'The download failed: ' + st.error.split('Download RTMW').join($('download').textContent), false);
    else if (st.done) V.show(el, 'The GPU body model is downloaded and ready.', true);
    $('download').disabled = !!st.running;
  }
  async function pollDownload() {
    const res = await V.call('GET', '/api/models/rtmw/status');
    if (!res.ok || !res.body) { V.show($('download-result'), 'The download state could not be read: ' + V.refusal(res), false); return; }
    showDownload(res.body);
    if (res.body.running && !polling) polling = setInterval(pollDownload, 1000);
    if (!res.body.running && polling) {
      clearInterval(polling);
      polling = null;
      loadSettings();  // a finished download can make the GPU model available
    }
  }
  $('download').onclick = async () => {
    const res = await V.call('POST', '/api/models/rtmw/download');
    if (!res.ok) { V.show($('download-result'), V.refusal(res), false); return; }
    V.show($('download-result'), res.body.already ? 'A download is already running.' : 'The download started.', true);
    pollDownload();
  };

  // ---- The live cursor, and the settings again when another page changes them ----
  function fillPointer(msg) {
    const p = (msg && msg.payload.pointer) || {};
    V.fill($('pointer'), [['visible', 'visible', p.visible === true ? 'yes' : 'no'],
                          ['engaged', 'engaged', p.engaged === true ? 'yes' : 'no'],
                          ['shape', 'shape', p.cursor_shape || '-'],
                          ['position', 'position', Array.isArray(p.xy) ? p.xy.map((v) => v.toFixed(3)).join(', ') : '-'],
                          ['person', 'person', msg && msg.payload.person_present ? 'present' : 'none']]);
  }
  function connect() {
    const live = $('live-pill');
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
    ws.onopen = () => { live.textContent = 'live channel: connected'; live.className = 'pill on'; };
    ws.onmessage = (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg.type === 'pointer_fast') fillPointer(msg);
      else if (msg.type === 'controls_changed') loadSettings();
    };
    ws.onclose = () => {
      live.textContent = 'live channel: reconnecting'; live.className = 'pill off';
      setTimeout(connect, 1000);
    };
  }

  // ---- The silhouette stream, only while shown ----
  let mask = false;
  function showMask() {
    const img = $('mask');
    if (mask) img.src = '/api/body/mask/mjpeg?mode=' + $('mask-mode').value;
    else img.removeAttribute('src');
    $('mask-view').hidden = !mask;
    $('mask-toggle').textContent = mask ? 'Hide the silhouette' : 'Show the silhouette';
  }
  $('mask-toggle').onclick = () => { mask = !mask; showMask(); };
  $('mask-mode').onchange = () => { if (mask) showMask(); };

  fillPointer(null);
  connect();
  (async () => {
    await Promise.all([loadSettings(), pollDownload()]);
    V.ready();
  })();
})();
