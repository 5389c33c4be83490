// What every dashboard page shares: the page links, the fit to the dashboard window, the calls
// to the server and the way their answers are shown, the camera indicator with the camera's
// bottom banner, the engine-build and feedback banners, and the customer folders' panel with
// its rebuild. A page script uses window.Velmora and calls Velmora.ready() once it has loaded.
(function () {
  const V = window.Velmora = {};

  // The design size the server writes into the page (window.__KIOSK_FIT) scales the page down to
  // a smaller dashboard window.
  const fit = window.__KIOSK_FIT;
  if (fit && fit.w > 0 && fit.h > 0) {
    const scale = Math.min(window.innerWidth / fit.w, window.innerHeight / fit.h);
    if (scale > 0 && scale < 1) document.body.style.zoom = String(scale);
  }

  V.PAGES = [
    ['Content', '/ui/pages/content.html'], ['Input', '/ui/pages/input.html'],
    ['Camera View', '/ui/pages/cameraview.html'], ['Tracking', '/ui/pages/tracking.html'],
    ['Output', '/ui/pages/output.html'], ['System', '/ui/pages/system.html'],
    ['Design Studio', '/ui/studio/index.html'],
  ];
  // The header: the name, the page links (the open page marked), the page's own pills, then the
  // camera indicator.
  const header = document.querySelector('header');
  const nav = document.createElement('nav');
  for (const [label, href] of V.PAGES) {
    const a = document.createElement('a');
    a.href = href;
    a.textContent = label;
    if (location.pathname === href) a.setAttribute('aria-current', 'page');
    nav.append(a);
  }
  const title = document.createElement('h1');
  title.textContent = 'Velmora';
  header.prepend(title, nav);
  const pill = document.createElement('span');
  pill.id = 'camera-pill'; pill.className = 'pill off'; pill.textContent = 'camera';
  header.append(pill);

  // A control whose call is running takes no other press: a click on a button, or a form's
  // submit, that starts a call marks the button (or the form) busy until every call it started
  // has answered, and a press on it meanwhile is dropped before the page's own handler sees it.
  // The calls a press starts are those made while its event is being handled, so this holds for
  // every page's handlers without each one minding it.
  let pressed = null;  // the control whose event is being handled now
  function controlOf(ev) {
    if (ev.type === 'submit') return ev.target instanceof HTMLFormElement ? ev.target : null;
    const el = ev.target instanceof Element ? ev.target.closest('button, input[type=button], input[type=submit]') : null;
    return el && el.form && el.type === 'submit' ? null : el;  // a form's submit button: the form's submit
  }
  function busy(el) { return !!el && (el.getAttribute('aria-busy') === 'true' || !!(el.form && busy(el.form))); }
  for (const type of ['click', 'submit']) {
    document.addEventListener(type, (ev) => {
      const el = controlOf(ev);
      if (!el) return;
      if (busy(el)) { ev.preventDefault(); ev.stopImmediatePropagation(); return; }
      pressed = el;
    }, true);
    // After every handler of the event; the timer covers an event whose propagation a page stopped.
    window.addEventListener(type, () => { pressed = null; });
    document.addEventListener(type, () => setTimeout(() => { pressed = null; }), true);
  }
  function track(el, answer) {
    el.__calls = (el.__calls || 0) + 1;
    el.setAttribute('aria-busy', 'true');
    answer.finally(() => { if (--el.__calls === 0) el.removeAttribute('aria-busy'); });
  }

  // A call the page sends itself (an upload with its progress): the pressed control is busy
  // until `answer` settles, as with V.call. Gives `answer`.
  V.track = function (answer) {
    if (pressed) track(pressed, answer);
    return answer;
  };

  // One call: JSON in, and the answer as JSON where it is JSON (some routes refuse in plain text,
  // and the server's generic failure is plain text too: the text is then the reason).
  V.call = function (method, path, body) {
    const answer = send(method, path, body);
    if (pressed) track(pressed, answer);
    return answer;
  };
  async function send(method, path, body) {
    const init = { method, cache: 'no-store', headers: {} };
    if (body !== undefined) { init.headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(body); }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      return { ok: false, status: 0, body: null, text: 'The server did not answer: ' + e.message };
    }
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch (e) { json = null; }
    return { ok: res.ok, status: res.status, body: json, text };
  }
  // The server's own answer to a route that failed on an error it does not word for the page:
  // status 500 with a fixed text that says nothing of the cause, which goes to the program's log.
  V.LOG = 'the program\'s log (data/logs/edge_server.log in the install folder)';
  V.serverFailed = function (res) {
    return res.status === 500 && !res.body && (res.text || '').startsWith('500 Internal Server Error');
  };
  // The words of a refusal as the route put them.
  V.refusal = function (res) {
    if (res.body && typeof res.body === 'object' && typeof res.body.error === 'string') return res.body.error;
    if (V.serverFailed(res)) return 'the server met an error it could not handle; ' + V.LOG + ' has the cause';
    const t = (res.text || '').trim();
    return t || ('the server answered ' + res.status + ' without a reason');
  };
  V.show = function (el, text, ok) {
    el.textContent = text;
    el.className = 'result ' + (ok ? 'ok' : 'bad');
  };
  // Shows a call's outcome in `el`: `done` (a text, or a function of the answer) when it worked,
  // the route's refusal when not. Gives whether it worked.
  V.report = function (el, res, done) {
    if (res.ok) V.show(el, typeof done === 'function' ? done(res.body || {}) : done, true);
    else V.show(el, V.refusal(res), false);
    return res.ok;
  };

  // Rows of [key, label, value] into a <dl>: each value in a <dd data-key=key>.
  V.fill = function (dl, rows) {
    dl.textContent = '';
    for (const [key, label, v] of rows) {
      const dt = document.createElement('dt'); dt.textContent = label;
      const dd = document.createElement('dd'); dd.dataset.key = key;
      dd.textContent = typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v);
      dl.append(dt, dd);
    }
  };

  // A form's named fields as the server's types (true/false for switches, numbers for numbers),
  // and back. Forms skip the browser's own checks so the operator reads the server's refusal.
  V.values = function (form) {
    const out = {};
    for (const el of form.elements) {
      if (!el.name) continue;
      if (el.type === 'checkbox') out[el.name] = el.checked;
      else if (el.type === 'number' || el.type === 'range') out[el.name] = el.value === '' ? null : Number(el.value);
      else out[el.name] = el.value;
    }
    return out;
  };
  V.setValues = function (form, data) {
    for (const el of form.elements) {
      if (!el.name || !data || !(el.name in data)) continue;
      if (el.type === 'checkbox') el.checked = data[el.name] === true;
      else el.value = data[el.name] === null ? '' : data[el.name];
    }
  };

  // A new element: h('button', {textContent: 'Go', onclick: f}, child...).
  V.h = function (tag, props, ...children) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k in el) el[k] = v;
      else el.setAttribute(k, v);
    }
    el.append(...children);
    return el;
  };

  V.ready = function () { window.__pageReady = true; };

  // Asks before something is removed for good: `question` with a `yes` button and Cancel, in a
  // modal dialog (Escape cancels). Gives whether the operator said yes. The control that asked
  // takes no other press while the question is open.
  const confirmBox = document.createElement('dialog');
  confirmBox.id = 'confirm';
  confirmBox.innerHTML = '<form method="dialog"><p></p><button value="yes" class="danger"></button>' +
                         '<button value="no" autofocus>Cancel</button></form>';
  document.body.append(confirmBox);
  V.confirm = function (question, yes) {
    confirmBox.querySelector('p').textContent = question;
    confirmBox.querySelector('[value=yes]').textContent = yes;
    confirmBox.returnValue = '';
    const answer = new Promise((resolve) => {
      confirmBox.addEventListener('close', () => resolve(confirmBox.returnValue === 'yes'), { once: true });
    });
    if (pressed) track(pressed, answer);
    confirmBox.showModal();
    return answer;
  };

  // ---- Banners ----
  const banners = document.createElement('div');
  banners.id = 'banners';
  header.after(banners);
  function banner(id, parent) {
    const b = document.createElement('div');
    b.id = id; b.className = 'banner'; b.hidden = true;
    parent.append(b);
    return b;
  }

  // The camera: the indicator in the header and, when the camera delivers less than the optimal
  // picture, the bottom banner with what arrives and why the optimum matters.
  const cameraBanner = banner('camera-banner', document.body);
  const cameraWatchers = [];
  V.onCamera = function (fn) { cameraWatchers.push(fn); if (V.camera) fn(V.camera); };
  async function pollCamera() {
    const res = await V.call('GET', '/api/camera/status');
    const st = res.ok && res.body ? res.body : null;
    V.camera = st;
    pill.textContent = st ? (st.camera_ok ? 'camera: delivering ' + st.fps_delivered + ' fps' : 'camera: no picture')
                          : 'camera: unknown (' + V.refusal(res) + ')';
    pill.className = 'pill ' + (st && st.camera_ok ? 'on' : 'off');
    cameraBanner.textContent = '';
    if (st && st.banner) {
      const b = document.createElement('b'); b.textContent = st.banner.title;
      const p = document.createElement('span'); p.textContent = st.banner.body;
      cameraBanner.append(b, p);
    }
    cameraBanner.hidden = !(st && st.banner);
    for (const fn of cameraWatchers) fn(st);
  }

  // A TensorRT engine build that runs now: body tracking pauses while it lasts (minutes).
  const engineBanner = banner('engine-banner', banners);
  async function pollEngine() {
    const res = await V.call('GET', '/api/tensorrt/status');
    const st = res.ok && res.body ? res.body : null;
    engineBanner.hidden = !(st && st.building);
    if (st && st.building) {
      engineBanner.textContent = '';
      const b = document.createElement('b');
      b.textContent = 'Building the GPU engine for ' + st.label + ' (model ' + st.step + ' of ' + st.of + '): ' +
                      st.seconds + ' s so far';
      const p = document.createElement('span');
      p.textContent = 'Body tracking waits until it is done. This happens once on this machine and can take minutes.';
      engineBanner.append(b, p);
    }
  }

  // The feedback banner, while it is due: the form is on the System page; Later hides it for a
  // while (the server decides how long).
  const feedbackBanner = banner('feedback-banner', banners);
  async function loadFeedback() {
    const res = await V.call('GET', '/api/feedback/status');
    const due = res.ok && res.body && res.body.show_nag === true;
    feedbackBanner.hidden = !due;
    if (!due) return;
    feedbackBanner.textContent = '';
    const b = document.createElement('b'); b.textContent = 'How is Velmora working for you?';
    const p = document.createElement('span'); p.textContent = 'A few words help us make it better.';
    const give = document.createElement('button'); give.textContent = 'Give feedback';
    give.onclick = () => { location.href = '/ui/pages/system.html#feedback'; };
    const later = document.createElement('button'); later.textContent = 'Later';
    const said = document.createElement('p'); said.className = 'result';
    later.onclick = async () => {
      const r = await V.call('POST', '/api/feedback/snooze');
      if (r.ok) feedbackBanner.hidden = true;
      else V.show(said, V.refusal(r), false);
    };
    feedbackBanner.append(b, p, document.createElement('br'), give, later, said);
  }

  // ---- The customer folders: a panel when some are missing, with the rebuild from the
  // install's seed copy (which never replaces a file that is there). ----
  const FOLDER_NAMES = { content: 'Content', themes: 'Themes', intro: 'Intro Videos', studio: 'Design Studio' };
  const folders = document.createElement('section');
  folders.id = 'folders'; folders.className = 'card panel'; folders.hidden = true;
  folders.innerHTML = '<h2>Customer folders</h2><p id="folders-state"></p>' +
                      '<button id="folders-rebuild" hidden>Rebuild the missing folders</button>';
  const main = document.querySelector('main');
  if (main) main.prepend(folders);
  const foldersState = folders.querySelector('#folders-state');
  const rebuild = folders.querySelector('#folders-rebuild');
  V.loadFolders = async function (done) {
    const res = await V.call('GET', '/api/kiosk/user-folder');
    if (!res.ok || !res.body) {
      folders.hidden = false;
      foldersState.textContent = 'The customer folders could not be checked: ' + V.refusal(res);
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
  };
  rebuild.onclick = async () => {
    rebuild.disabled = true;
    const res = await V.call('POST', '/api/kiosk/user-folder/create', {});
    rebuild.disabled = false;
    if (res.ok && res.body) {
      await V.loadFolders('Rebuilt: ' + res.body.created.length + ' folder(s) and file(s) restored.');
      for (const fn of folderWatchers) fn();
    } else {
      foldersState.textContent = 'The rebuild failed: ' + V.refusal(res);
    }
  };
  const folderWatchers = [];
  V.onFoldersRebuilt = function (fn) { folderWatchers.push(fn); };

  V.refreshCamera = pollCamera;
  // Settles once the first camera state is known (V.camera), for a page that reads it at start.
  V.cameraKnown = pollCamera();
  pollEngine(); loadFeedback(); V.loadFolders();
  setInterval(pollCamera, 2000);
  setInterval(pollEngine, 2000);
})();
