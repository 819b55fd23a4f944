// The window's page: draws the view the native side sends and turns clicks into commands.
//
// The page decides nothing about the runner: every screen, text, button and link arrives in the
// view. It keeps only a few toggles of its own (open sheets, the forced pairing form, the note,
// unticked older sessions) and talks to the native side through the bridge alone: invoke(cmd,
// args) returns a promise that rejects with a sentence, listen(event, handler) hands over the
// parsed payload. No view text ever becomes markup; only the QR pictures, which the window
// builds from fixed pieces, are inserted as SVG.
'use strict';

(() => {
  // The one place that names the bridge the window shell places into the page.
  const bridge = window.larkspireBridge;

  const $ = (id) => document.getElementById(id);
  const show = (el, on) => { el.hidden = !on; };
  const TONES = ['good', 'accent', 'warn', 'bad', 'dim'];
  const SVG = 'http://www.w3.org/2000/svg';

  // Page state; lives as long as the document.
  let view = null;
  let forceForm = false;
  let shareOpen = false;
  let noteOpen = false;
  let busy = false;
  const unticked = new Map();
  let lastScreen = null;
  let menuOpen = false;
  let toastTimer = null;
  let primaryButton = null;

  if (!bridge || typeof bridge.invoke !== 'function' || typeof bridge.listen !== 'function') {
    $('title').textContent = 'Open this in the Larkspire window';
    return;
  }

  // ---- text helpers ----------------------------------------------------------------------

  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  };

  const instant = (text) => {
    if (typeof text !== 'string' || text === '') return NaN;
    return Date.parse(text);
  };

  // "m:ss" of a span in milliseconds, seconds rounded, never below zero.
  const minutes = (ms) => {
    const s = Math.max(0, Math.round(ms / 1000));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  };

  const countdownText = () => {
    const left = instant(view && view.retry_at) - Date.now();
    return Number.isFinite(left) && left > 0 ? minutes(left) : 'a moment';
  };

  const timeText = () => {
    const at = instant(view && view.finished_at);
    if (!Number.isFinite(at)) return 'just now';
    return new Date(at).toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
  };

  // Appends one piece of text, turning the markers into elements the page owns.
  const appendMarked = (parent, text) => {
    const parts = text.split(/(\{countdown\}|\{time\})/);
    for (const part of parts) {
      if (part === '{countdown}') {
        parent.appendChild(el('span', 'mono countdown', countdownText()));
      } else if (part === '{time}') {
        parent.appendChild(el('span', 'time', timeText()));
      } else if (part !== '') {
        parent.appendChild(document.createTextNode(part));
      }
    }
  };

  // Rich text: pieces between backticks in the monospace face, markers filled, no markup.
  const rich = (target, text) => {
    target.textContent = '';
    const pieces = String(text ?? '').split('`');
    pieces.forEach((piece, i) => {
      if (i % 2 === 1) {
        const span = el('span', 'mono');
        appendMarked(span, piece);
        target.appendChild(span);
      } else {
        appendMarked(target, piece);
      }
    });
  };

  const keepPercent = (text) => String(text ?? '').replace(/(\d) %/g, '$1\u00a0%');

  const toneOr = (tone, fallback) => (TONES.includes(tone) ? tone : fallback);

  // ---- icons -------------------------------------------------------------------------------

  const ALERT = [['circle', { cx: 12, cy: 12, r: 9 }], ['path', { d: 'M12 8v5M12 16.5h.01' }]];
  const ICONS = {
    folder: [['path', { d: 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z' }]],
    clock: [['circle', { cx: 12, cy: 12, r: 8 }], ['path', { d: 'M12 8v4l3 2' }]],
    up: [['path', { d: 'M12 19V7M6.5 12.5 12 7l5.5 5.5' }]],
    list: [['path', { d: 'M4 7h16M4 12h10M4 17h7' }]],
    check: [['path', { d: 'm5 12.5 4.5 4.5L19 7.5' }]],
    wifi: [['path', { d: 'M2 8.5a15 15 0 0 1 20 0M5.5 12a10 10 0 0 1 13 0M9 15.5a5 5 0 0 1 6 0M12 19h.01' }]],
    lock: [['rect', { x: 5, y: 11, width: 14, height: 9, rx: 2 }], ['path', { d: 'M8 11V8a4 4 0 0 1 8 0v3' }]],
    alert: ALERT,
    question: ALERT,
    plug: [['path', { d: 'M9 3v5M15 3v5M6 8h12v3a6 6 0 0 1-12 0zM12 17v4' }]],
  };

  const drawIcon = (target, name) => {
    const shapes = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : ALERT;
    const svg = document.createElementNS(SVG, 'svg');
    const attrs = {
      viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '2.2',
      'stroke-linecap': 'round', 'stroke-linejoin': 'round',
    };
    for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, v);
    for (const [tag, shapeAttrs] of shapes) {
      const shape = document.createElementNS(SVG, tag);
      for (const [k, v] of Object.entries(shapeAttrs)) shape.setAttribute(k, String(v));
      svg.appendChild(shape);
    }
    target.textContent = '';
    target.appendChild(svg);
  };

  // ---- the toast bar -----------------------------------------------------------------------

  const clearToast = () => {
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = null;
    $('msg').textContent = '';
  };

  const goodNews = (text) => {
    clearToast();
    if (!text) return;
    $('msg').appendChild(el('div', 'toast', text));
    toastTimer = setTimeout(clearToast, 4000);
  };

  const problem = (text) => {
    clearToast();
    if (!text) return;
    const box = el('div', 'toast err');
    box.appendChild(el('span', 'toast-text', text));
    const close = el('button', 'btn', 'Close');
    close.type = 'button';
    close.addEventListener('click', clearToast);
    box.appendChild(close);
    $('msg').appendChild(box);
  };

  const sentence = (reason) => {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  };

  // ---- commands ----------------------------------------------------------------------------

  const call = (cmd, args) => {
    try {
      return Promise.resolve(bridge.invoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  };

  const dockButtons = () => [$('primary'), ...$('actions').querySelectorAll('button')];
  const setDock = (enabled) => { for (const b of dockButtons()) b.disabled = !enabled; };

  // One command at a time: a click while another is pending does nothing.
  const send = (cmd, args, toast) => {
    if (busy) return;
    busy = true;
    clearToast();
    setDock(false);
    if (toast) goodNews(toast);
    call(cmd, args).then(
      () => { busy = false; setDock(true); },
      (reason) => { busy = false; problem(sentence(reason)); setDock(true); });
  };

  // Links of the About sheet and the help rows: outside the one-at-a-time rule.
  const openLink = (url) => {
    if (!url) return;
    goodNews('Opening in your browser…');
    call('open_url', { url }).catch((reason) => problem(sentence(reason)));
  };

  const copyLink = (link) => {
    if (!link) return;
    const fallback = () => {
      const area = el('textarea', 'offscreen');
      area.readOnly = true;
      area.value = link;
      document.body.appendChild(area);
      area.select();
      let copied = false;
      try {
        copied = document.execCommand('copy') === true;
      } catch (e) {
        copied = false;
      }
      area.remove();
      if (copied) goodNews('Link copied.');
      else problem('Couldn’t copy. The link is: ' + link);
    };
    const clip = navigator.clipboard;
    if (!clip || typeof clip.writeText !== 'function') {
      fallback();
      return;
    }
    let pending;
    try {
      pending = Promise.resolve(clip.writeText(link));
    } catch (e) {
      pending = Promise.reject(e);
    }
    pending.then(() => goodNews('Link copied.'), fallback);
  };

  const closeMenu = () => { menuOpen = false; show($('menu'), false); };
  const openMenu = () => { menuOpen = true; show($('menu'), true); };

  const formValue = (id) => $(id).value;

  // "Try again" on the pairing screens.
  const pairRetry = () => {
    if (!view || !view.form || busy) return;
    busy = true;
    clearToast();
    let server = view.form.server;
    let deviceName = view.form.device_name;
    if (view.screen === 'pair_refused' && view.other_ways === true && !$('form').hidden) {
      if (formValue('f-server') !== '') server = formValue('f-server');
      if (formValue('f-name') !== '') deviceName = formValue('f-name');
    }
    const start = () => call('pair_start', { server, deviceName });
    const first = view.screen === 'pairing' ? call('pair_cancel', {}).then(start) : start();
    first.then(
      () => { busy = false; },
      (reason) => { busy = false; problem(sentence(reason)); });
  };

  // "Connect with these" while a code is on screen: the fields exactly as typed.
  const applyForm = () => {
    if (busy) return;
    busy = true;
    clearToast();
    const server = formValue('f-server');
    const deviceName = formValue('f-name');
    call('pair_cancel', {})
      .then(() => call('pair_start', { server, deviceName }))
      .then(
        () => { busy = false; goodNews('Getting a new code…'); },
        (reason) => { busy = false; problem(sentence(reason)); });
  };

  // Commands sent as they are, without arguments, with the toast shown when sent.
  const PLAIN = {
    retry_now: 'Trying again now…',
    session_skip: 'OK, that one will not be sent.',
    link_recheck: 'Looking for Bitwig…',
    session_start: 'Starting your session…',
    session_end: 'Ending your session…',
    session_takeover: 'OK, Larkspire is taking over this session…',
    session_handback: 'OK, handing this session back to you…',
    soundcheck_confirm: 'OK. Now save your template in Bitwig.',
    soundcheck_retry: 'Trying the backup again…',
    older_skip: 'OK. Larkspire won’t ask about these again.',
    pause: 'Paused. Nothing uploads until you press Resume.',
    resume: 'Resumed. Uploads carry on.',
    pair_cancel: 'Cancelled.',
    restart_app: 'Restarting Larkspire…',
    check_updates: 'Checking for updates…',
    start_runner: 'Starting…',
    setup_close: null,
    ardour_note_dismiss: null,
    celebrate_continue: null,
  };

  const dispatch = (id, arg) => {
    const v = view || {};
    if (Object.prototype.hasOwnProperty.call(PLAIN, id)) {
      send(id, {}, PLAIN[id]);
      return;
    }
    switch (id) {
      case 'bw_trial_yes':
        send('bitwig_trial', { yes: true }, 'OK. Larkspire will count down your Bitwig trial.');
        break;
      case 'bw_trial_no':
        send('bitwig_trial', { yes: false }, 'OK. Larkspire won’t mention the trial.');
        break;
      case 'bw_export':
        if (arg !== undefined && arg !== null) {
          send('bitwig_export', { name: arg }, 'Getting ' + arg + ' ready to send…');
        }
        break;
      case 'rescan':
        closeMenu();
        send('rescan', {}, 'Looking for new sessions…');
        break;
      case 'update_now':
        send('update_now', {}, v.about && v.about.via_package === true
          ? 'Updating Larkspire…'
          : 'Updating Larkspire. This window may close for a moment.');
        break;
      case 'older_send_all':
        send('older_send', {}, 'Sending them. This can take a while.');
        break;
      case 'older_send_selected': {
        const keys = [...$('choices').querySelectorAll('input[type=checkbox]')]
          .filter((box) => box.checked).map((box) => box.dataset.key);
        if (keys.length === 0) send('older_skip', {}, 'OK, those will not be sent.');
        else send('older_send', { keys }, 'Sending the ones you ticked.');
        break;
      }
      case 'confirm_yes':
        send('confirm_band', { yes: true }, 'Connected. Sessions will upload by themselves.');
        break;
      case 'confirm_no':
        send('confirm_band', { yes: false }, 'Cancelled. Nothing was connected.');
        break;
      case 'open_practice':
        if (!v.practice_url) break;
        if (v.screen === 'first_practice' && !busy) call('celebrate_continue', {}).catch(() => {});
        send('open_url', { url: v.practice_url }, 'Opening your session in your browser…');
        break;
      case 'open_practices':
        if (v.server_url) send('open_url', { url: v.server_url }, 'Opening Larkspire in your browser…');
        break;
      case 'open_link':
        if (arg) send('open_url', { url: arg }, 'Opening your band’s page in your browser…');
        break;
      case 'open_program':
        send('open_program', { id: arg }, 'Opening it…');
        break;
      case 'setup_open':
        closeMenu();
        send('setup_open', {}, null);
        break;
      case 'open_setup':
        if (v.setup_url) send('open_url', { url: v.setup_url }, null);
        break;
      case 'copy_link':
        copyLink(v.practice_url);
        break;
      case 'add_folder':
        send('choose_folder', { replace: false }, 'Choose a folder in the window that opened.');
        break;
      case 'change_folder':
        closeMenu();
        send('choose_folder', { replace: true }, 'Choose a folder in the window that opened.');
        break;
      case 'share_open':
        shareOpen = true;
        closeMenu();
        redraw();
        break;
      case 'share_close':
        shareOpen = false;
        redraw();
        break;
      case 'share_copy':
        if (v.share) copyLink(v.share.url);
        break;
      case 'share_open_browser':
        if (v.share && v.share.can_open === true) send('open_url', { url: v.share.url }, null);
        break;
      case 'setup_select':
        send('setup_select', { sel: arg }, null);
        break;
      case 'setup_watch':
        send('setup_watch', { recipe: arg }, null);
        break;
      case 'setup_choose_folder': {
        const args = { replace: false };
        if (arg !== undefined && arg !== null) args.recipe = arg;
        send('choose_folder', args, null);
        break;
      }
      case 'open_doc':
        send('open_doc', { url: arg }, null);
        break;
      case 'pair_approve':
        if (v.pair && v.pair.approve_url) {
          send('open_url', { url: v.pair.approve_url }, 'Opening your band’s page in your browser…');
        }
        break;
      case 'pair_again':
        forceForm = true;
        redraw();
        break;
      case 'pair_retry':
        pairRetry();
        break;
      case 'form_back':
        forceForm = false;
        redraw();
        break;
      case 'what_happened':
        noteOpen = !noteOpen;
        redraw();
        break;
      case 'pair_start':
        send('pair_start', { server: formValue('f-server'), deviceName: formValue('f-name') }, null);
        break;
      default:
        break;  // an id the page does not know does nothing
    }
  };

  const button = (b, cls) => {
    const node = el('button', cls, b.label);
    node.type = 'button';
    node.addEventListener('click', () => dispatch(b.id, b.arg));
    return node;
  };

  const linkButton = (label, url, cls) => {
    const node = el('button', cls || 'linkbtn', label);
    node.type = 'button';
    node.addEventListener('click', () => openLink(url));
    return node;
  };

  // ---- drawing -----------------------------------------------------------------------------

  const tick = () => {
    for (const node of document.querySelectorAll('.countdown')) node.textContent = countdownText();
    let expiry = '';
    if (!$('pair').hidden && view && view.pair && view.pair.expires_at) {
      const left = instant(view.pair.expires_at) - Date.now();
      if (Number.isFinite(left) && left <= 0) expiry = 'code expired';
      else if (left < 3600000) expiry = 'expires in ' + minutes(left);
    }
    $('pair-expiry').textContent = expiry;
  };

  const drawBitwigCard = (card, on) => {
    const box = $('bwcard');
    box.textContent = '';
    show(box, on);
    if (!on) return;
    if (card.heading) box.appendChild(el('div', 'bwhead', card.heading));
    for (const line of card.lines || []) box.appendChild(el('div', 'bwline', line));
    for (const item of card.items || []) {
      const row = el('div', 'bwitem');
      row.appendChild(el('span', 'bwlabel', item.label));
      row.appendChild(button(item.button, item.button.primary ? 'btn primary' : 'btn'));
      box.appendChild(row);
    }
    if (card.buttons && card.buttons.length > 0) {
      const row = el('div', 'bwbtns');
      for (const b of card.buttons) row.appendChild(button(b, b.primary ? 'btn primary' : 'btn'));
      box.appendChild(row);
    }
  };

  const drawAbout = (v) => {
    const a = v.about || {};
    $('about-version').textContent = a.version || 'unknown';
    $('about-runner').textContent = a.runner_version || 'unknown';
    $('about-window').textContent = a.window_version || 'unknown';
    $('about-host').textContent = a.server_host || 'not checked yet';
    $('about-server').textContent = a.server_version || 'not known yet';
    const status = $('about-status');
    const unknown = a.status === 'unknown';
    show(status, !(unknown && a.can_check !== true));
    status.textContent = unknown ? 'Check for updates' : (a.status_text || '');
    status.className = 'pill status ' + (a.tone === 'good' ? 'ok' : a.tone === 'bad' ? 'err' : 'idle');
    status.disabled = a.can_check !== true;
    const update = $('about-btn');
    show(update, !!a.update_button);
    update.textContent = a.update_button ? a.update_button.label : '';
    show($('about-setup'), a.can_setup === true);
    show($('about-whatsnew'), !!a.whats_new_url);
    const copyright = $('about-copyright');
    copyright.textContent = a.copyright || '';
    show(copyright, !!a.copyright);
    const note = a.error || a.managed || '';
    $('about-note').textContent = note;
    show($('about-note'), note !== '');
    show($('about-report'), !!v.report_url);
    show($('about-help'), !!v.help_url);
    const folders = v.folders || [];
    const editable = v.folders_editable === true;
    if (editable && folders.length > 0) {
      $('menu-folder').textContent = folders.join(', ');
      $('menu-folder-btn').textContent = 'Change';
    } else {
      $('menu-folder').textContent = 'not chosen yet';
      $('menu-folder-btn').textContent = 'Pick a folder';
    }
    show($('menu-folder-btn'), editable);
    show($('about-rescan'), editable);
  };

  const redraw = () => {
    if (!view) return;
    const v = view;
    const screen = v.screen;
    const revokedOrError = screen === 'revoked' || screen === 'error';
    const showForm = screen === 'pair_form' || (forceForm && revokedOrError);
    if (!revokedOrError) forceForm = false;
    if (screen !== 'revoked') noteOpen = false;

    const win = $('win');
    win.dataset.screen = showForm ? 'pair_form' : screen;

    const badge = $('badge');
    badge.className = 'badge ' + toneOr(v.tone, 'dim');
    drawIcon(badge, showForm ? 'question' : v.icon);

    $('title').textContent = keepPercent(showForm ? 'Connect to your band' : v.title);
    rich($('sub'), showForm ? 'Connect this computer once, then sessions upload by themselves.' : v.sub);

    // The pairing form and the code.
    const pairingForm = !showForm && !!v.form &&
      (screen === 'pairing' || (screen === 'pair_refused' && v.other_ways === true));
    const showCode = !showForm && screen === 'pairing' && !!v.pair;
    show($('otherways'), showForm || pairingForm);
    show($('form'), showForm || pairingForm);
    show($('qrrow'), showCode);
    show($('f-apply'), pairingForm && screen === 'pairing');
    if ((showForm || pairingForm) && v.form) {
      if ($('f-server').value === '') $('f-server').value = v.form.server || '';
      if ($('f-name').value === '') $('f-name').value = v.form.device_name || '';
    }

    show($('pair'), showCode);
    const qr = $('qr');
    qr.textContent = '';
    if (showCode) {
      const p = v.pair;
      if (p.qr_svg) qr.innerHTML = p.qr_svg;
      const help = $('pair-help');
      help.textContent = '';
      if (p.confirm_code) {
        help.appendChild(document.createTextNode('On your band’s website, open '));
        help.appendChild(el('b', 'mono', p.uri_path || ''));
        help.appendChild(document.createTextNode(' and confirm this code matches:'));
        $('code').textContent = p.confirm_code;
      } else {
        help.textContent = 'Or type this code on your band’s website:';
        $('code').textContent = p.user_code || '';
      }
      $('pair-status').textContent = p.status ? p.status
        : p.approved_band ? 'Approved by ' + p.approved_band : 'Waiting for your band…';
    }

    const ack = showForm ? '' : (v.ack || '');
    $('ack').textContent = ack;
    show($('ack'), ack !== '');

    drawBitwigCard(v.bitwig_card, !showForm && !!v.bitwig_card);

    const lastLine = showForm ? '' : (v.last_line || '');
    $('lastline').textContent = lastLine;
    show($('lastline'), lastLine !== '');

    // The file row.
    show($('row'), !showForm && !!v.row);
    if (!showForm && v.row) {
      const left = $('row-l');
      const right = $('row-r');
      left.textContent = v.row.left;
      left.className = 'row-l' + (v.row.left_mono ? ' mono' : '');
      right.textContent = '';
      if (screen === 'confirm') {
        right.className = 'row-r';
        right.appendChild(el('b', '', v.row.right));
      } else {
        right.textContent = v.row.right;
        right.className = 'row-r' + (v.row.right_pill ? ' pill ' + v.row.right_pill
          : v.row.left_mono ? ' mono' : '');
      }
    }

    // The progress bar.
    const determinate = typeof v.progress === 'number';
    const bar = $('bar');
    show(bar, !showForm && (v.indeterminate === true || determinate));
    bar.className = 'bar' + (v.indeterminate === true ? ' indet' : '') + (v.bar_tone === 'warn' ? ' warn' : '');
    $('bar-fill').style.width = v.indeterminate !== true && determinate ? v.progress.toFixed(1) + '%' : '';

    const stats = $('stats');
    stats.textContent = '';
    if (!showForm && screen !== 'pairing') {
      for (const s of v.stats || []) stats.appendChild(el('span', '', s));
    }
    show(stats, stats.childElementCount > 0);

    const celebrate = showForm ? '' : (v.celebrate || '');
    const cel = $('celebrate');
    cel.textContent = celebrate;
    show(cel, celebrate !== '');

    // Choices, with the user's own unticks kept across views.
    const choices = $('choices');
    choices.textContent = '';
    if (!showForm) {
      for (const c of v.choices || []) {
        const label = el('label', 'choice');
        const box = document.createElement('input');
        box.type = 'checkbox';
        box.dataset.key = c.key;
        box.checked = c.checked === true && unticked.get(c.key) !== true;
        box.addEventListener('change', () => unticked.set(c.key, !box.checked));
        label.appendChild(box);
        label.appendChild(el('span', '', c.label));
        choices.appendChild(label);
      }
    }
    show(choices, choices.childElementCount > 0);

    const prob = $('problem');
    const problemText = showForm ? '' : (v.problem || '');
    rich(prob, problemText);
    show(prob, problemText !== '');
    prob.className = 'err-box' + (v.tone === 'warn' ? ' warn' : '');

    const noteText = showForm ? '' : (v.note || '');
    rich($('note'), noteText);
    show($('note'), noteText !== '' && (screen !== 'revoked' || noteOpen));

    // Folders and their help.
    const folders = v.folders || [];
    const folderLine = !showForm && v.show_folders === true && folders.length > 0;
    show($('folders'), folderLine);
    $('folder-list').textContent = folders.join(', ');
    const folderHelp = $('folder-help');
    folderHelp.textContent = '';
    show(folderHelp, folderLine && !!v.folder_help);
    if (folderLine && v.folder_help) folderHelp.appendChild(linkButton(v.folder_help.label, v.folder_help.url));

    const helplinks = $('helplinks');
    helplinks.textContent = '';
    for (const link of v.help || []) helplinks.appendChild(linkButton(link.label, link.url));
    if (v.report_link) helplinks.appendChild(linkButton(v.report_link.label, v.report_link.url));
    show(helplinks, helplinks.childElementCount > 0);

    const other = $('other');
    const otherButtons = $('other-buttons');
    otherButtons.textContent = '';
    if (!showForm) for (const b of v.other || []) otherButtons.appendChild(button(b, 'btn'));
    show(other, otherButtons.childElementCount > 0);
    if (other.hidden) other.open = false;

    show($('tier'), !showForm && !!v.badge);
    if (v.badge) {
      $('tier-pill').textContent = v.badge.label;
      $('tier-pill').className = 'pill tier-' + toneOr(v.badge.tone, 'dim');
    }

    const guide = $('guide');
    guide.textContent = '';
    if (!showForm) for (const line of v.guide || []) guide.appendChild(el('li', '', line));
    show(guide, guide.childElementCount > 0);

    const checked = $('checked');
    const checkedList = $('checked-list');
    checkedList.textContent = '';
    if (!showForm) for (const line of v.checked || []) checkedList.appendChild(el('li', '', line));
    show(checked, checkedList.childElementCount > 0);
    if (checked.hidden) checked.open = false;

    const ardour = showForm ? '' : (v.ardour_note || '');
    $('ardournote-text').textContent = ardour;
    show($('ardournote'), ardour !== '');

    // The update banner.
    const banner = $('banner');
    show(banner, !showForm && !!v.banner);
    if (v.banner) {
      banner.className = 'banner ' + toneOr(v.banner.tone, 'accent');
      $('banner-text').textContent = v.banner.text;
      const bb = $('banner-btn');
      show(bb, !!v.banner.button);
      bb.textContent = v.banner.button ? v.banner.button.label : '';
    }

    // The share sheet.
    if (!v.share) shareOpen = false;
    show($('share'), !showForm && !!v.share && shareOpen);
    show($('about-share'), !!v.share);
    if (v.share) {
      const sq = $('share-qr');
      sq.textContent = '';
      if (v.share.qr_svg) sq.innerHTML = v.share.qr_svg;
      const hasText = !!v.share.text;
      show($('share-line'), !hasText);
      show($('share-text'), hasText);
      $('share-text').textContent = v.share.text || '';
      show($('share-open'), v.share.can_open === true);
    }

    show($('menu-btn'), !showForm);
    if (showForm) closeMenu();

    drawAbout(v);

    // Actions: the first primary button is the big one, every other one a secondary link.
    const list = showForm
      ? [{ id: 'pair_start', label: 'Add this computer to your band', primary: true, arg: null }]
        .concat(forceForm ? [{ id: 'form_back', label: 'Back', primary: false, arg: null }] : [])
      : (v.buttons || []);
    primaryButton = list.find((b) => b.primary === true) || null;
    const primary = $('primary');
    show(primary, !!primaryButton);
    primary.textContent = primaryButton ? primaryButton.label : '';
    const actions = $('actions');
    actions.textContent = '';
    for (const b of list) if (b !== primaryButton) actions.appendChild(button(b, 'btn'));
    actions.className = 'secondary' + (!showForm && v.stack_buttons === true ? ' stack' : '');
    show(actions, actions.childElementCount > 0);

    rich($('foot-l'), showForm ? (v.form ? v.form.device_name : '') : v.foot_left);
    rich($('foot-r'), showForm ? '' : v.foot_right);

    if (screen === 'connected' && !showForm && lastScreen !== 'connected' && !primary.hidden) primary.focus();
    lastScreen = screen;

    tick();
  };

  const drawView = (received) => {
    // The bridge hands over parsed payloads; a shell that passes the JSON text works too.
    let payload = received;
    if (typeof payload === 'string') {
      try {
        payload = JSON.parse(payload);
      } catch (e) {
        return;
      }
    }
    if (!payload || typeof payload !== 'object') return;
    view = payload;
    redraw();
  };

  // ---- start-up ----------------------------------------------------------------------------

  bridge.listen('view', drawView);
  bridge.listen('open_share', () => {
    if (view && view.share) {
      shareOpen = true;
      redraw();
    }
  });

  const FIXED = {
    'share-copy': 'share_copy',
    'share-open': 'share_open_browser',
    'share-close': 'share_close',
    'share-x': 'share_close',
    'about-share': 'share_open',
    'about-rescan': 'rescan',
    'menu-folder-btn': 'change_folder',
    'ardournote-x': 'ardour_note_dismiss',
    'about-status': 'check_updates',
    'about-setup': 'setup_open',
  };
  for (const [id, action] of Object.entries(FIXED)) $(id).addEventListener('click', () => dispatch(action));
  $('about-btn').addEventListener('click', () => {
    const b = view && view.about && view.about.update_button;
    if (b) dispatch(b.id);
  });
  $('banner-btn').addEventListener('click', () => {
    const b = view && view.banner && view.banner.button;
    if (b) dispatch(b.id);
  });
  $('primary').addEventListener('click', () => {
    if (primaryButton) dispatch(primaryButton.id, primaryButton.arg);
  });
  $('about-report').addEventListener('click', () => openLink(view && view.report_url));
  $('about-whatsnew').addEventListener('click', () => openLink(view && view.about && view.about.whats_new_url));
  $('about-help').addEventListener('click', () => openLink(view && view.help_url));

  bridge.listen('toast', (text) => goodNews(String(text ?? '')));
  bridge.listen('notice', (text) => {
    const t = String(text ?? '');
    if (t === 'Starting…') goodNews(t);
    else problem(t);
  });

  $('f-apply').addEventListener('click', applyForm);
  $('form').addEventListener('submit', (e) => e.preventDefault());
  $('change-folder').addEventListener('click', () => dispatch('change_folder'));
  $('menu-btn').addEventListener('click', openMenu);
  $('menu-x').addEventListener('click', closeMenu);
  $('menu').addEventListener('click', (e) => { if (e.target === $('menu')) closeMenu(); });
  $('code').addEventListener('click', () => {
    const range = document.createRange();
    range.selectNodeContents($('code'));
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (menuOpen) closeMenu();
    if (shareOpen) {
      shareOpen = false;
      redraw();
    }
  });

  call('get_view', {}).then((result) => {
    if (result && typeof result === 'object') drawView(result);
  }, () => {});

  setInterval(tick, 500);
})();
