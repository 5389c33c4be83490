// The Design Studio page: the scenes and stories (open, save, delete), the Studio's own
// settings, and one card a kind of file (models, pictures, videos, sounds, camera effects,
// effect modules, and the scenes and stories again as files) with its files, an upload with its
// progress and an import through the file dialog on the dashboard window. Refusals of these
// routes are plain text, shown as they come.
(function () {
  const V = window.Velmora;
  const $ = (id) => document.getElementById(id);

  // The kinds of the Design Studio folder: [kind, what the operator calls it, its folder when it
  // is saved whole as JSON by this page].
  const KINDS = [['scenes', 'Scenes', 'scenes'], ['stories', 'Stories', 'stories'], ['models', '3D models'],
                 ['images', 'Pictures'], ['videos', 'Videos'], ['sounds', 'Sounds'], ['effects', 'Camera effects'],
                 ['modules', 'Effect modules']];
  const HAND_SHAPES = ['hand_shapes', 'Hand shapes', 'hand_shapes'];
  const studioPath = (...parts) => '/user/Studio/' + parts.map(encodeURIComponent).join('/');
  let kinds = KINDS;

  // ---- Scenes and stories ----
  const savedKind = $('saved-kind');
  const savedFolder = () => kinds.find(([k]) => k === savedKind.value)[2];
  async function loadNames(select) {
    const res = await V.call('GET', '/api/studio/list?kind=' + savedKind.value);
    const list = $('saved-names');
    list.textContent = '';
    if (!res.ok) { $('studio-state').textContent = V.refusal(res); return null; }
    for (const n of res.body.names) list.append(V.h('option', { value: n, textContent: n, selected: n === select }));
    return res.body.names;
  }
  savedKind.onchange = () => loadNames();
  $('saved-names').onchange = () => { $('saved-name').value = $('saved-names').value; };
  $('saved-open').onclick = async () => {
    const name = $('saved-names').value;
    if (!name) { V.show($('saved-result'), 'Nothing is selected.', false); return; }
    const res = await V.call('GET', studioPath(savedFolder(), name + '.json'));
    if (!res.ok || !res.body) { V.show($('saved-result'), 'It could not be read: ' + V.refusal(res), false); return; }
    $('saved-name').value = name;
    $('saved-data').value = JSON.stringify(res.body, null, 2);
    V.show($('saved-result'), 'Opened ' + name, true);
  };
  $('saved-save').onclick = async () => {
    let data;
    try { data = JSON.parse($('saved-data').value); } catch (e) {
      V.show($('saved-result'), 'The text is not JSON: ' + e.message, false);
      return;
    }
    const name = $('saved-name').value;
    const res = await V.call('POST', '/api/studio/save', { kind: savedKind.value, name, data });
    V.report($('saved-result'), res, (b) => 'Saved to ' + b.path);
    if (res.ok) { await loadNames(name); refreshKind(savedKind.value); loadConfig(true); }
  };
  // Deletes the one selected in the list, never the name in the Name field (which may be a
  // name being typed for a save).
  $('saved-delete').onclick = async () => {
    const name = $('saved-names').value;
    if (!name) { V.show($('saved-result'), 'Nothing is selected.', false); return; }
    const what = { scenes: 'scene', stories: 'story', hand_shapes: 'hand shape' }[savedKind.value];
    if (!(await V.confirm('Delete the ' + what + ' ' + name + ' for good?', 'Delete ' + name))) {
      V.show($('saved-result'), 'Nothing was deleted.', true);
      return;
    }
    const res = await V.call('POST', '/api/studio/save', { kind: savedKind.value, name, delete: true });
    V.report($('saved-result'), res, (b) => 'Deleted ' + b.deleted.join(', '));
    if (res.ok) { await loadNames(); refreshKind(savedKind.value); loadConfig(true); }
  };

  // ---- The Studio's settings: the whole file is read and written back, changed where shown. ----
  let studioConfig = {};
  // `keep`: the scene list changed, not the settings: what the operator has chosen in the form
  // and not yet saved stays as it is (the scene too, while it is still listed).
  async function loadConfig(keep = false) {
    const [cfg, scenes] = await Promise.all([V.call('GET', studioPath('studio_config.json')),
                                             V.call('GET', '/api/studio/list?kind=scenes')]);
    studioConfig = cfg.ok && cfg.body ? cfg.body : {};
    const sel = $('config-scene');
    const chosen = sel.value;
    sel.textContent = '';
    sel.append(V.h('option', { value: '', textContent: 'none' }));
    const names = scenes.ok ? scenes.body.names : [];
    for (const n of names) sel.append(V.h('option', { value: n, textContent: n }));
    const shown = studioConfig.scene;
    if (typeof shown === 'string' && shown && !names.includes(shown)) {
      sel.append(V.h('option', { value: shown, textContent: shown + ' (no such scene)' }));
    }
    if (!keep) V.setValues($('studio-config'), studioConfig);
    else if ([...sel.options].some((o) => o.value === chosen)) sel.value = chosen;
  }
  $('studio-config').onsubmit = async (ev) => {
    ev.preventDefault();
    const config = Object.assign({}, studioConfig, V.values($('studio-config')));
    const res = await V.call('POST', '/api/studio/config', { config });
    V.report($('config-result'), res, (b) => 'Saved to ' + b.path);
    if (res.ok) loadConfig();
  };

  // ---- One card a kind ----
  const cards = {};
  function kindCard(kind, label) {
    const list = V.h('ul', { className: 'files' });
    const folder = V.h('p', { className: 'note' });
    const file = V.h('input', { type: 'file' });
    const upload = V.h('button', { textContent: 'Upload' });
    const importer = V.h('button', { textContent: 'Import from this PC\u2026' });
    const bar = V.h('progress', { max: 1, value: 0, hidden: true });
    const result = V.h('p', { className: 'result' });
    const card = V.h('section', { className: 'card', id: 'kind-' + kind, dataset: { kind } },
                     V.h('h2', { textContent: label }), folder, list, file, upload, importer, bar, result);
    upload.onclick = () => {
      if (!file.files.length) { V.show(result, 'Choose a file to upload first.', false); return; }
      send(kind, file.files[0], bar, result);
    };
    importer.onclick = async () => {
      V.show(result, 'The file dialog is open on the dashboard window...', true);
      const res = await V.call('POST', '/api/studio/import', { kind });
      V.report(result, res, (b) => b.cancelled ? 'Nothing was chosen.'
        : b.copied.length ? 'Brought in: ' + b.copied.join(', ') : 'Used where it is: ' + b.path);
      if (res.ok) refreshKind(kind);
    };
    cards[kind] = { card, list, folder };
    document.querySelector('main').append(card);
  }
  // An upload with its progress; the server stores the file under its own name.
  function send(kind, f, bar, result) {
    const form = new FormData();
    form.append('kind', kind);
    form.append('file', f, f.name);
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/studio/upload');
    bar.hidden = false; bar.value = 0;
    xhr.upload.onprogress = (ev) => { if (ev.lengthComputable) bar.value = ev.loaded / ev.total; };
    xhr.onload = () => {
      bar.hidden = true;
      let body = null;
      try { body = JSON.parse(xhr.responseText); } catch (e) { body = null; }
      const ok = xhr.status >= 200 && xhr.status < 300;
      V.report(result, { ok, status: xhr.status, body, text: xhr.responseText },
               (b) => 'Uploaded ' + b.path + ' (' + b.bytes + ' bytes)');
      if (ok) refreshKind(kind);
    };
    xhr.onerror = () => { bar.hidden = true; V.show(result, 'The upload did not reach the server.', false); };
    // The Upload button takes no other press until this one has its answer.
    V.track(new Promise((resolve) => { xhr.onloadend = resolve; }));
    V.show(result, 'Uploading ' + f.name + '...', true);
    xhr.send(form);
  }
  async function refreshKind(kind) {
    const c = cards[kind];
    const res = await V.call('GET', '/api/studio/files?kind=' + kind);
    c.list.textContent = '';
    if (!res.ok) { c.folder.textContent = V.refusal(res); return; }
    c.folder.textContent = res.body.files.length + ' file(s) in ' + res.body.folder;
    for (const p of res.body.files) {
      c.list.append(V.h('li', {}, V.h('a', { href: studioPath(...p.split('/')), target: '_blank', textContent: p })));
    }
  }

  (async () => {
    const st = await V.call('GET', '/api/kiosk/status');
    if (st.ok && st.body.config.unreleased_features === true) kinds = KINDS.concat([HAND_SHAPES]);
    for (const [kind, label, folder] of kinds) {
      if (folder) savedKind.append(V.h('option', { value: kind, textContent: label }));
      kindCard(kind, label);
    }
    // The first kind is the scenes: their list tells whether the Studio's folder answers.
    const names = await loadNames();
    if (names) $('studio-state').textContent = 'Design Studio is ready: ' + names.length + ' saved scene(s).';
    await Promise.all([loadConfig()].concat(kinds.map(([k]) => refreshKind(k))));
    V.onFoldersRebuilt(() => { loadNames(); loadConfig(); kinds.forEach(([k]) => refreshKind(k)); });
    V.ready();
  })();
})();
