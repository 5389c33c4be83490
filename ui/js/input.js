// The Input page: what the camera delivers and why this camera and mode were opened, every
// attached camera's driver modes with the choice of one (which restarts the pipeline), and the
// camera set-up: detection, the set-up picture and its metrics.
(function () {
  const V = window.Velmora;
  const $ = (id) => document.getElementById(id);

  const CHOICE = { preferred: 'the remembered camera', index: 'the camera at the configured index',
                   fallback: 'the first camera found' };
  const MODE_CHOICE = { wanted: 'the configured mode', nearest: 'the nearest mode its driver lists',
                        unlisted: 'the configured mode (its driver lists no modes)' };
  const size = (o) => o ? o.width + 'x' + o.height : '-';
  V.onCamera((st) => {
    if (!st) { V.fill($('camera'), [['error', 'camera', 'the camera state could not be read']]); return; }
    const u = st.in_use || {};
    const refused = u.refused;
    const rows = [['delivering', 'delivering', st.camera_ok ? 'yes' : refused ? 'no (its size is refused)' : 'no (looking for a camera)'],
                  ['mode', 'configured mode', st.width + 'x' + st.height + ' @ ' + st.fps + ' fps'],
                  ['measured', 'measured rate', st.fps_delivered + ' fps'],
                  ['name', 'camera in use', u.name ? u.name + ' (' + u.device + ')' : 'none opened yet']];
    if (u.choice) rows.push(['choice', 'why this camera', CHOICE[u.choice] || u.choice]);
    if (u.mode_choice) rows.push(['mode_choice', 'why this mode', MODE_CHOICE[u.mode_choice] || u.mode_choice]);
    if (u.opened) rows.push(['opened', 'asked for', size(u.opened) + ' @ ' + u.opened.fps + ' fps']);
    if (u.frame && u.frame.width) rows.push(['frame', 'frames arriving', size(u.frame)]);
    if (u.since_open_s) rows.push(['since_open', 'open for', u.since_open_s + ' s']);
    if (u.modes_error) rows.push(['modes_error', 'mode list', u.modes_error]);
    if (refused) rows.push(['refused', 'refused', refused.reason + '. ' + refused.remedy]);
    rows.push(['notice', 'notice', st.banner ? st.banner.title : 'none']);
    V.fill($('camera'), rows);
  });
  $('reopen').onclick = async () => {
    V.report($('reopen-result'), await V.call('POST', '/api/camera/reopen'),
             'The camera is being reopened; the picture comes back when it delivers again.');
    V.refreshCamera();
  };

  // ---- Modes ----
  const modes = $('modes');
  let noModeWhy = 'the camera list has not been read yet';
  async function loadModes() {
    const f = await V.call('GET', '/api/camera/formats');
    modes.textContent = '';
    const notes = [];
    const cameras = (f.ok && f.body && f.body.cameras) || [];
    const st = V.camera;
    for (const cam of cameras) {
      const g = V.h('optgroup', { label: cam.name + ' (camera ' + cam.index + ')' + (cam.current ? ', configured' : '') });
      if (cam.error) notes.push(cam.name + ': its modes could not be read (' + cam.error + ')');
      for (const m of cam.modes) {
        g.append(V.h('option', {
          value: JSON.stringify({ index: cam.index, width: m.width, height: m.height, fps: m.fps }),
          textContent: m.width + 'x' + m.height + ' @ ' + m.fps + ' fps' + (m.formats && m.formats.length ? ' (' + m.formats.join(', ') + ')' : ''),
          selected: cam.current && !!st && m.width === st.width && m.height === st.height && m.fps === st.fps,
        }));
      }
      modes.append(g);
    }
    if (!f.ok) noModeWhy = 'the camera list could not be read: ' + V.refusal(f);
    else if (cameras.length === 0) noModeWhy = 'no camera is attached (connect one, then read the cameras again)';
    else noModeWhy = 'the attached cameras list no mode';
    if (!modes.querySelector('option')) {
      modes.append(V.h('option', { disabled: true, value: '', textContent: 'No camera modes: ' + noModeWhy }));
      notes.unshift('No camera modes: ' + noModeWhy + '.');
    }
    $('modes-note').textContent = notes.join(' ');
  }
  $('modes-reload').onclick = loadModes;
  $('apply-mode').onclick = async () => {
    const el = $('mode-result');
    if (!modes.value) { V.show(el, 'No mode to use: ' + noModeWhy + '.', false); return; }
    V.show(el, 'Switching the camera mode...', true);
    const res = await V.call('POST', '/api/camera/mode', JSON.parse(modes.value));
    if (res.ok) {
      const a = res.body.applied;
      V.show(el, 'Camera mode applied: ' + a.width + 'x' + a.height + ' @ ' + a.fps + ' fps on camera ' + a.index +
                 '; the pipeline restarted.', true);
      V.refreshCamera();
      loadModes();
    } else {
      const listed = res.body && res.body.modes ? '\nThe camera lists: ' +
        res.body.modes.map((m) => m.width + 'x' + m.height + ' @ ' + m.fps).join(', ') : '';
      V.show(el, V.refusal(res) + listed, false);
    }
  };

  // ---- Set-up ----
  $('detect').onclick = async () => {
    const el = $('detect-result');
    const res = await V.call('GET', '/api/camera/detect');
    $('detection').textContent = '';
    if (!res.ok) { V.show(el, V.refusal(res), false); return; }
    const d = res.body.detection;
    if (d.status !== 'detected') {
      V.show(el, 'No camera was detected' + (d.error ? ': ' + d.error : '.'), false);
    } else {
      V.show(el, 'Detected ' + d.raw_name + '; the set-up metrics are scored against it.', true);
    }
    const p = d.profile;
    V.fill($('detection'), [['status', 'status', d.status], ['raw_name', 'camera', d.raw_name || '-'],
                            ['usb_id', 'USB id', d.vid ? d.vid + ':' + d.pid : '-'],
                            ['device_index', 'capture index', d.device_index === null ? '-' : d.device_index]]
      .concat(p ? [['capture', 'capture', p.capture_width + 'x' + p.capture_height + ' @ ' + p.fps + ' fps'],
                   ['usb', 'USB link', p.usb === null ? 'unknown' : p.usb]] : []));
    loadMetrics();
  };
  let picture = false;
  $('setup-toggle').onclick = () => {
    picture = !picture;
    const img = $('setup-picture');
    if (picture) img.src = '/api/camera/setup/mjpeg';
    else img.removeAttribute('src');  // closing the stream stops the set-up encoder
    $('setup-view').hidden = !picture;
    $('setup-toggle').textContent = picture ? 'Hide the set-up picture' : 'Show the set-up picture';
  };
  const yes = (v) => v ? 'yes' : 'no';
  async function loadMetrics() {
    const res = await V.call('GET', '/api/camera/setup/metrics');
    // The set-up stream sends pictures only for a detected camera: until then its box says so.
    $('setup-empty').hidden = !!(res.ok && res.body.metrics.ready);
    if (!res.ok) { V.fill($('metrics'), [['error', 'metrics', V.refusal(res)]]); return; }
    const m = res.body.metrics;
    if (!m.ready) {
      V.fill($('metrics'), [['ready', 'ready', 'not yet: detect the camera, then stand in front of it']]);
      return;
    }
    const rows = [['ready', 'ready', 'yes']];
    if ('all_ok' in m) rows.push(['all_ok', 'all checks pass', yes(m.all_ok)]);
    if ('centering_valid' in m) {
      rows.push(['centering', 'centred', m.centering_valid ? yes(m.centering_ok) + ' (' + m.centering_frac + ' off centre)'
                                                           : 'nobody in view']);
    }
    if ('distance_valid' in m) rows.push(['distance', 'palm width', m.distance_valid ? m.palm_px + ' px' : 'no hand in view']);
    if ('measured_fps' in m) rows.push(['measured_fps', 'camera rate', m.measured_fps + ' fps']);
    if ('measured_body_fps' in m) rows.push(['body_fps', 'body rate', m.measured_body_fps + ' of ' + m.body_fps_target + ' fps']);
    if ('capture_width' in m) rows.push(['capture', 'capture', m.capture_width + 'x' + m.capture_height + ' ' + (m.capture_fourcc || '')]);
    if ('ptz_available' in m) rows.push(['ptz', 'PTZ control', yes(m.ptz_available)]);
    V.fill($('metrics'), rows);
  }

  (async () => {
    // The configured mode is marked from the camera state: the list waits for the first one.
    await Promise.all([V.cameraKnown.then(loadModes), loadMetrics()]);
    setInterval(loadMetrics, 1500);
    V.ready();
  })();
})();
