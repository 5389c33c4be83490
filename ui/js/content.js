// The Content page: the show's windows, what the show displays (its address, chosen in a file
// dialog of the Content folder), the settings and presets of that content page, the cursor and
// UI style with a preview of its package, and the intro video.
(function () {
  const V = window.Velmora;
  const $ = (id) => document.getElementById(id);
  let config = {};

  async function loadConfig() {
    const res = await V.call('GET', '/api/kiosk/status');
    if (!res.ok || !res.body) {
      V.show($('content-result'), 'The settings could not be read: ' + V.refusal(res), false);
      return;
    }
    config = res.body.config;
    $('content-url').value = config.content_url;
    V.setValues($('startup'), config);
    V.setValues($('intro-form'), config);
  }
  // A kiosk settings write; `done` words the success.
  async function writeSettings(el, body, done) {
    const res = await V.call('POST', '/api/kiosk/config', body);
    V.report(el, res, done);
    if (res.ok) await loadConfig();
    return res.ok;
  }

  // ---- The show ----
  async function loadLive() {
    const res = await V.call('GET', '/api/live');
    if (!res.ok || !res.body) { V.fill($('live'), [['error', 'state', V.refusal(res)]]); return; }
    V.fill($('live'), [['screen', 'content window', res.body.screen ? 'open' : 'closed'],
                       ['spout', 'Spout stream', res.body.spout ? 'running' : 'off']]);
  }
  function windowButton(id, path, body, done) {
    $(id).onclick = async () => {
      V.report($('show-result'), await V.call('POST', path, body), done);
      loadLive();
    };
  }
  windowButton('launch', '/api/kiosk/launch', { page: 'public.html' }, (b) => b.message || 'The show started');
  windowButton('show-window', '/api/browser/show', undefined,
               (b) => b.action === 'restored' ? 'The content window is in front' : 'The content window opened');
  windowButton('stop', '/api/kiosk/exit', undefined, 'The show stopped; the dashboard is in front');
  windowButton('minimize', '/api/browser/minimize', undefined, 'The dashboard was minimised');
  $('startup').onsubmit = (ev) => {
    ev.preventDefault();
    writeSettings($('startup-result'), V.values($('startup')), 'Start-up saved');
  };

  // ---- Content ----
  $('content-save').onclick = async () => {
    await writeSettings($('content-result'), { kiosk_content_url: $('content-url').value.trim() },
                        'Content address saved');
    loadPage();
  };
  // A Choose button: the file dialog on the dashboard window, then the kiosk setting it fills.
  async function choose(which, el, apply) {
    V.show(el, 'The file dialog is open on the dashboard window...', true);
    const res = await V.call('POST', '/api/kiosk/choose-file/' + which);
    if (!res.ok) { V.show(el, V.refusal(res), false); return; }
    if (res.body.cancelled) { V.show(el, 'Nothing was chosen.', true); return; }
    await apply(res.body);
  }
  $('content-choose').onclick = () => choose('content', $('content-result'), async (b) => {
    await writeSettings($('content-result'), { kiosk_content_url: b.url }, 'Content set to ' + b.url);
    loadPage();
  });

  // ---- The content page's own settings and presets ----
  // The page folder of the content address, when it is a page of the Content folder.
  function pageOf(address) {
    let u;
    try { u = new URL(address, location.href); } catch (e) { return null; }
    if (u.origin !== location.origin) return null;
    const m = /^\/user\/Content\/([^/]+)\//.exec(u.pathname);
    return m ? decodeURIComponent(m[1]) : null;
  }
  let page = null;
  let settingsFile = null;
  const pageForm = $('page-settings');
  const pagePath = (...parts) => '/user/Content/' + [page, ...parts].map(encodeURIComponent).join('/');

  function settingsFields(values) {
    pageForm.textContent = '';
    for (const [key, v] of Object.entries(values)) {
      let input;
      if (typeof v === 'boolean') input = V.h('input', { type: 'checkbox', name: key, checked: v });
      else if (typeof v === 'number') input = V.h('input', { type: 'number', name: key, step: 'any', value: String(v) });
      else if (typeof v === 'string') input = V.h('input', { type: 'text', name: key, value: v });
      else input = V.h('input', { type: 'text', name: key, value: JSON.stringify(v), dataset: { json: '1' } });
      pageForm.append(typeof v === 'boolean' ? V.h('label', {}, input, ' ' + key) : V.h('label', {}, key + ' ', input));
    }
  }
  function settingsValues() {
    const out = V.values(pageForm);
    for (const el of pageForm.querySelectorAll('[data-json]')) {
      try { out[el.name] = JSON.parse(el.value); } catch (e) { out[el.name] = el.value; }
    }
    return out;
  }
  async function saveSettings(done) {
    const res = await V.call('POST', '/api/kiosk/content-config',
                             { page, file: settingsFile, config: settingsValues() });
    V.report($('page-result'), res, (b) => done + ': saved to ' + b.path);
  }
  // The list stays as it is until the new one has come, and a preset the operator chose
  // meanwhile stays chosen if it is still listed.
  let presetNames = { operator: [], factory: [] };  // as last listed
  async function loadPresets() {
    const list = $('presets');
    const res = await V.call('GET', '/api/kiosk/content-presets?page=' + encodeURIComponent(page));
    presetNames = res.ok && res.body ? { operator: res.body.operator, factory: res.body.factory } : { operator: [], factory: [] };
    if (!res.ok) {
      list.textContent = '';
      V.show($('page-result'), 'The presets could not be listed: ' + V.refusal(res), false);
      return;
    }
    const chosen = list.value;
    const groups = [['presets', 'Yours', res.body.operator], ['factory_presets', 'Shipped with the page', res.body.factory]];
    const fresh = [];
    for (const [folder, label, names] of groups) {
      if (!names.length) continue;
      const g = V.h('optgroup', { label });
      for (const name of names) g.append(V.h('option', { value: JSON.stringify({ folder, name }), textContent: name }));
      fresh.push(g);
    }
    list.replaceChildren(...fresh);
    if (!list.options.length) list.append(V.h('option', { value: '', disabled: true, textContent: 'No presets yet' }));
    if (chosen && [...list.options].some((o) => o.value === chosen)) list.value = chosen;
  }
  async function loadPage() {
    page = pageOf(config.content_url || '');
    const usable = page !== null;
    for (const id of ['presets', 'preset-load', 'preset-delete', 'preset-name', 'preset-save']) $(id).disabled = !usable;
    pageForm.textContent = '';
    $('page-save').hidden = true;
    if (!usable) {
      $('page-title').textContent = 'Page settings';
      $('page-note').textContent = config.content_url
        ? 'The content is not a page of the Content folder, so it keeps no settings here.'
        : 'No content is chosen yet: choose a page of the Content folder.';
      $('presets').textContent = '';
      return;
    }
    settingsFile = page + '_config.json';
    $('page-title').textContent = 'Settings of ' + page;
    const res = await V.call('GET', pagePath(settingsFile));
    if (res.ok && res.body && typeof res.body === 'object') {
      settingsFields(res.body);
      $('page-note').textContent = 'From ' + settingsFile + ' beside the page.';
      $('page-save').hidden = false;
    } else if (res.status === 404) {
      $('page-note').textContent = 'The page keeps no settings file (' + settingsFile + ').';
    } else {
      $('page-note').textContent = 'Its settings file could not be read: ' + V.refusal(res);
    }
    await loadPresets();
  }
  $('page-save').onclick = () => saveSettings('Settings of ' + page);
  // The preset route refuses a name outside this rule without words of its own for the page.
  const PRESET_NAME = /^[A-Za-z0-9][A-Za-z0-9 _-]{0,59}$/;
  $('preset-save').onclick = async () => {
    const name = $('preset-name').value;
    if (!PRESET_NAME.test(name)) {
      V.show($('page-result'), (name ? 'The name ' + JSON.stringify(name) + ' cannot be a preset name' : 'The preset needs a name') +
             ': 1 to 60 letters, digits, spaces, dashes or underscores, beginning with a letter or digit.', false);
      return;
    }
    const res = await V.call('POST', '/api/kiosk/content-presets', { page, name, preset: settingsValues() });
    V.report($('page-result'), res, (b) => 'Preset saved to ' + b.path);
    if (res.ok) loadPresets();
  };
  function chosenPreset() {
    if (!$('presets').value) { V.show($('page-result'), 'No preset is selected.', false); return null; }
    return JSON.parse($('presets').value);
  }
  $('preset-load').onclick = async () => {
    const p = chosenPreset();
    if (!p) return;
    const res = await V.call('GET', pagePath(p.folder, p.name + '.json'));
    if (!res.ok || !res.body) { V.show($('page-result'), 'The preset could not be read: ' + V.refusal(res), false); return; }
    settingsFields(res.body);
    $('page-save').hidden = false;
    await saveSettings('Preset ' + p.name + ' loaded into the page');
  };
  $('preset-delete').onclick = async () => {
    const p = chosenPreset();
    if (!p) return;
    // The delete removes the name from both folders, a shipped preset too, for good: the
    // question names every copy the list holds (the operator's may carry a shipped one's name).
    const mine = p.folder === 'presets' || presetNames.operator.includes(p.name);
    const shippedToo = p.folder === 'factory_presets' || presetNames.factory.includes(p.name);
    const copies = mine && shippedToo
      ? ' Both copies of it go: yours and the one that shipped with the page. No copy of the shipped one is kept.'
      : shippedToo ? ' It shipped with the page: no copy of it is kept.' : '';
    if (!(await V.confirm('Delete the preset ' + p.name + ' of ' + page + ' for good?' + copies, 'Delete ' + p.name))) {
      V.show($('page-result'), 'Nothing was deleted.', true);
      return;
    }
    const res = await V.call('POST', '/api/kiosk/content-presets', { page, name: p.name, delete: true });
    V.report($('page-result'), res, (b) => b.deleted.length ? 'Deleted ' + b.deleted.join(', ')
                                                             : 'No preset file called ' + p.name + ' was there');
    if (res.ok) loadPresets();
  };

  // A card's list came (true) or why not shows in `el`. Once it comes again (after a rebuild of
  // the folders), the earlier failure goes; any other answer shown there stays.
  function listed(el, res, failure) {
    if (!res.ok) { V.show(el, failure + V.refusal(res), false); return false; }
    if (el.textContent.startsWith(failure)) V.show(el, '', true);
    return true;
  }

  // ---- Cursor and UI style ----
  async function loadThemes() {
    const list = $('themes');
    list.textContent = '';
    const res = await V.call('GET', '/api/themes/list');
    if (!listed($('theme-result'), res, 'The styles could not be listed: ')) return;
    for (const t of res.body.themes) {
      // A package that does not load is listed with its reason, never left out.
      const o = V.h('option', { value: t.id, textContent: t.error ? t.id + ': does not load (' + t.error + ')'
                                                                  : t.name + (t.description ? ': ' + t.description : '') });
      o.disabled = !!t.error;
      o.selected = t.id === config.visual_theme;
      list.append(o);
    }
    if (!list.options.length) list.append(V.h('option', { value: '', disabled: true, textContent: 'The Themes folder holds no style' }));
    preview(config.visual_theme);
  }
  async function preview(id) {
    const box = $('theme-preview');
    box.textContent = '';
    if (!id) return;
    const res = await V.call('GET', '/api/themes/' + encodeURIComponent(id));
    if (!res.ok) { box.append(V.h('p', { className: 'result bad', textContent: V.refusal(res) })); return; }
    const { package: pkg, tokens, assets } = res.body;
    box.append(V.h('h3', { textContent: 'In use: ' + pkg.name }), V.h('p', { className: 'note', textContent: pkg.description }));
    const ui = tokens.ui || {};
    const swatches = V.h('div', { className: 'swatches' });
    for (const k of ['bg', 'panel', 'accent', 'text', 'good', 'bad']) {
      if (ui[k]) swatches.append(V.h('span', { title: k + ' ' + ui[k], style: 'background:' + ui[k] }));
    }
    box.append(swatches);
    for (const [key, url] of Object.entries(assets.images || {})) {
      box.append(V.h('img', { src: url, alt: key, title: key, style: 'max-height:48px;margin:4px 8px 0 0' }));
    }
    for (const f of assets.fonts || []) {
      const sample = V.h('p', { textContent: f.family + ': The quick brown fox 0123456789' });
      box.append(sample);
      try {
        const face = new FontFace(f.family, 'url("' + f.url + '")', { weight: f.weight || 'normal', style: f.style || 'normal' });
        document.fonts.add(await face.load());
        sample.style.fontFamily = '"' + f.family + '"';
      } catch (e) {
        V.show(sample, f.family + ': the font could not be loaded from ' + f.url, false);
      }
    }
  }
  async function useTheme(id, done) {
    if (await writeSettings($('theme-result'), { kiosk_visual_theme: id }, done)) loadThemes();
  }
  $('theme-use').onclick = () => {
    if (!$('themes').value) { V.show($('theme-result'), 'No style is selected.', false); return; }
    useTheme($('themes').value, 'Style in use: ' + $('themes').value);
  };
  $('theme-choose').onclick = () => choose('themes', $('theme-result'), (b) => useTheme(b.theme, 'Style in use: ' + b.theme));

  // ---- Intro ----
  $('intro-form').onchange = () => writeSettings($('intro-result'), V.values($('intro-form')), 'Intro saved');
  async function loadIntro() {
    const list = $('intro-videos');
    list.textContent = '';
    const res = await V.call('GET', '/api/intro/videos');
    if (!listed($('intro-result'), res, 'The intro videos could not be listed: ')) return;
    list.append(V.h('option', { value: '', textContent: 'No intro video' }));
    for (const v of res.body.videos) list.append(V.h('option', { value: v, textContent: v }));
    list.value = res.body.selected;
    const video = $('intro-preview');
    video.hidden = !res.body.selected;
    if (res.body.selected) video.src = '/user/Intro/' + encodeURIComponent(res.body.selected);
    else video.removeAttribute('src');
  }
  async function useIntro(file, done) {
    if (await writeSettings($('intro-result'), { intro_video_file: file }, done)) loadIntro();
  }
  $('intro-use').onclick = () => useIntro($('intro-videos').value,
                                          $('intro-videos').value ? 'Intro video: ' + $('intro-videos').value : 'No intro video');
  $('intro-choose').onclick = () => choose('intro', $('intro-result'), (b) => useIntro(b.file, 'Intro video: ' + b.file));

  V.onFoldersRebuilt(() => { loadThemes(); loadIntro(); loadPage(); });
  (async () => {
    await loadConfig();
    await Promise.all([loadLive(), loadPage(), loadThemes(), loadIntro()]);
    setInterval(loadLive, 2000);
    V.ready();
  })();
})();
