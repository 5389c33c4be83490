// The Output page: the OSC and VMC streams, the content screen and the Spout stream, each saved
// through the output settings route (which refuses a bad value with its reason), the refresh
// that points both picture outputs at the content again, and the streams' counters.
(function () {
  const V = window.Velmora;
  const $ = (id) => document.getElementById(id);

  // The counters under readable names, in this order; a key the page does not know is left out.
  const STATS = [
    ['osc_packets', 'OSC packets sent', (v) => String(v)],
    ['vmc_packets', 'VMC packets sent', (v) => String(v)],
    // The transmitter's clock starts at 0 and stays there until a cycle goes out.
    ['last_send_ts_ms', 'Last packet', (v) => !v ? 'never' : new Date(v).toLocaleTimeString()],
    ['last_error', 'Last send error', (v) => v === null || v === '' ? 'none' : String(v)],
    ['spout_available', 'Spout available', (v) => v ? 'yes' : 'no'],
    ['spout_running', 'Spout running', (v) => v ? 'yes' : 'no'],
    ['spout_fps', 'Spout frame rate', (v) => v === null ? 'not measured' : v + ' fps'],
    ['spout_error', 'Spout error', (v) => v === null || v === '' ? 'none' : String(v)],
  ];
  function showStats(stats) {
    V.fill($('output-stats'), STATS.filter(([k]) => stats && k in stats).map(([k, label, f]) => [k, label, f(stats[k])]));
  }
  function showMonitors(list, chosen) {
    const sel = $('monitors');
    sel.textContent = '';
    sel.append(V.h('option', { value: '', textContent: "Automatic (the dashboard's screen)" }));
    for (const m of list) {
      sel.append(V.h('option', { value: m.device, textContent: m.device + ' (' + m.width + 'x' + m.height + ' at ' + m.x + ', ' +
                                                           m.y + (m.primary ? ', primary' : '') + ')' }));
    }
    if (chosen && !list.some((m) => m.device === chosen)) {
      sel.append(V.h('option', { value: chosen, textContent: chosen + ' (not attached)' }));
    }
    sel.value = chosen;
  }
  async function load(withForms) {
    const res = await V.call('GET', '/api/output/status');
    if (!res.ok || !res.body) { V.fill($('output-stats'), [['error', 'status', V.refusal(res)]]); return; }
    const b = res.body;
    if (withForms) {
      showMonitors(b.monitors || [], b.config.public_display_monitor);
      V.setValues($('streams'), b.config);
      V.setValues($('screen'), b.config);
    }
    showStats(b.stats);
    V.fill($('body-switches'), [['body_landmarks_enabled', 'body landmarks', b.body_landmarks_enabled ? 'on' : 'off'],
                                ['body_3d_active', 'metric 3D', b.body_3d_active ? 'on for the running body model'
                                                                                : 'off for the running body model']]);
  }
  function saver(formId, resultId, done) {
    $(formId).onsubmit = async (ev) => {
      ev.preventDefault();
      const res = await V.call('POST', '/api/output/config', V.values($(formId)));
      V.report($(resultId), res, done);
      load(res.ok);
    };
  }
  saver('streams', 'streams-result', 'OSC and VMC saved');
  saver('screen', 'screen-result', 'Screen and Spout saved');
  $('refresh').onclick = async () => {
    V.report($('refresh-result'), await V.call('POST', '/api/output/refresh'),
             (b) => 'Showing the current content again on ' + b.moved.join(' and '));
    load(false);
  };

  (async () => {
    await load(true);
    setInterval(() => load(false), 2000);
    V.ready();
  })();
})();
