// What the page draws from a view, and the style rules a user can see.

const IDLE = 'tail.json/a paired idle screen: band and computer';
const withView = (key, patch) => {
  const v = view(key);
  patch(v);
  return v;
};
const css = (id, prop, pseudo) => getComputedStyle(typeof id === 'string' ? $(id) : id, pseudo || null)[prop];
const rootColour = (token) => {
  const probe = document.createElement('div');
  probe.style.color = 'var(' + token + ')';
  document.body.appendChild(probe);
  const value = getComputedStyle(probe).color;
  probe.remove();
  return value;
};

pageCase('before any view: Connecting…, offline, no buttons; More still opens', { rules: { get_view: 'hold' } }, [
  () => {
    eq(text('title'), 'Connecting…', 'title');
    eq($('win').dataset.screen, 'offline', 'data-screen');
    ok(!visible('primary'), 'no primary button');
    eq($('actions').children.length, 0, 'no secondary buttons');
    eq($('badge').children.length, 0, 'empty badge');
    click('menu-btn');
    ok(visible('menu'), 'the More sheet opens');
  },
]);

pageCase('a rejected get_view leaves Connecting… until the first view', { rules: { get_view: { err: 'no view yet' } } }, [
  () => eq(text('title'), 'Connecting…', 'title'),
  () => {
    emit('view', view(IDLE));
    eq(text('title'), 'Ready to record', 'title after the view event');
  },
]);

pageCase('a view handed over as JSON text is drawn too', { rules: { get_view: 'hold' } }, [
  () => {
    emit('view', JSON.stringify(view(IDLE)));
    eq(text('title'), 'Ready to record', 'title');
    emit('view', '{not json');
    eq(text('title'), 'Ready to record', 'unreadable text is ignored');
  },
]);

pageCase('loaded without a bridge', { bridge: false }, [
  () => {
    eq(text('title'), 'Open this in the Larkspire window', 'title');
    click('menu-btn');
    ok(!visible('menu'), 'the page stays inert');
  },
]);

pageCase('two primary buttons: the first big, the second a secondary link', {
  view: withView(IDLE, (v) => {
    v.buttons = [
      { id: 'pause', label: 'First', primary: true, arg: null },
      { id: 'resume', label: 'Second', primary: true, arg: null },
    ];
  }),
}, [
  () => {
    eq(text('primary'), 'First', 'big button');
    ok(visible('primary'), 'shown');
    eq([...$('actions').children].map((b) => b.textContent), ['Second'], 'secondary');
    eq(css($('actions').children[0], 'text-decoration-line'), 'underline', 'drawn as a link');
  },
]);

pageCase('a percentage keeps its number and sign together', {
  view: withView(IDLE, (v) => { v.title = 'Sending your session · 50 %'; }),
}, [
  () => {
    eq(text('title'), 'Sending your session · 50\u00a0%', 'no-break space');
  },
]);

pageCase('count-down: 90 s ahead shows 1:30 and counts down; past shows a moment', {
  view: withView('waiting.json/a quarter sent, chunk counts present', (v) => { v.retry_at = '2026-12-24T13:01:30Z'; }),
}, [
  () => {
    const cd = $('problem').querySelector('.countdown');
    ok(cd && cd.classList.contains('mono'), 'a monospace count-down element');
    eq(cd.textContent, '1:30', 'at start');
    tick(500);
    eq(cd.textContent, '1:30', 'after 0.5 s (rounded)');
    tick(1000);
    eq(cd.textContent, '1:29', 'after 1.5 s');
    tick(88500);
    eq(cd.textContent, 'a moment', 'once passed');
  },
  () => {
    emit('view', withView('waiting.json/a quarter sent, chunk counts present', (v) => { v.retry_at = '2026-12-24T12:00:00Z'; }));
    eq($('problem').querySelector('.countdown').textContent, 'a moment', 'in the past');
    emit('view', withView('waiting.json/a quarter sent, chunk counts present', (v) => { v.retry_at = 'soon'; }));
    eq($('problem').querySelector('.countdown').textContent, 'a moment', 'unreadable');
  },
]);

pageCase('{time} shows the local time of finished_at', {
  view: withView(IDLE, (v) => { v.sub = 'Sent at {time}.'; v.finished_at = '2026-12-24T12:59:00Z'; }),
}, [
  () => {
    const want = new Date(Date.parse('2026-12-24T12:59:00Z')).toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
    eq(text('sub'), 'Sent at ' + want + '.', 'time');
    emit('view', withView(IDLE, (v) => { v.sub = 'Sent at {time}.'; v.finished_at = null; }));
    eq(text('sub'), 'Sent at just now.', 'without finished_at');
  },
]);

const pairingAt = (expires) => withView('pairing.json/https on port 8443', (v) => { v.pair.expires_at = expires; });
pageCase('pairing expiry: under an hour, passed, two hours ahead', { view: pairingAt('2026-12-24T13:30:00Z') }, [
  () => {
    eq(text('pair-expiry'), 'expires in 30:00', 'under an hour');
    tick(29 * 60000 + 45000);
    eq(text('pair-expiry'), 'expires in 0:15', 'ticking');
    tick(15000);
    eq(text('pair-expiry'), 'code expired', 'passed');
  },
  () => {
    emit('view', pairingAt('2026-12-24T16:00:00Z'));
    eq(text('pair-expiry'), '', 'two hours ahead');
    emit('view', pairingAt('tomorrow'));
    eq(text('pair-expiry'), '', 'unreadable');
    emit('view', pairingAt('2026-12-24T13:10:00Z'));
    emit('view', pairingAt(null));
    eq(text('pair-expiry'), '', 'no expiry left over from the view before');
  },
]);

pageCase('the confirm-code flow and the device-code flow', { view: 'pairing.json/one-time link with a confirm code' }, [
  () => {
    eq(text('code'), '7391', 'the code to confirm');
    eq(text('pair-help'), 'On your band’s website, open /pair and confirm this code matches:', 'help line');
    const path = $('pair-help').querySelector('b');
    ok(path && path.textContent === '/pair' && path.classList.contains('mono'), 'the path in bold monospace');
    ok(Number(css(path, 'font-weight')) >= 600, 'bold');
    ok(css(path, 'font-family').startsWith('"IBM Plex Mono"'), 'monospace');
  },
  () => {
    emit('view', view('pairing.json/https on port 8443'));
    eq(text('pair-help'), 'Or type this code on your band’s website:', 'help line');
    eq(text('code'), 'ABCD-1234', 'user code');
    eq(text('pair-status'), 'Waiting for your band…', 'status');
    ok(visible('qr') && $('qr').querySelector('svg') !== null, 'the QR picture');
  },
  () => {
    emit('view', withView('pairing.json/https on port 8443', (v) => { v.pair.status = ''; v.pair.approved_band = 'The Larks'; }));
    eq(text('pair-status'), 'Approved by The Larks', 'approved');
  },
]);

pageCase('view texts are never markup; backticks make monospace pieces', {
  view: withView(IDLE, (v) => {
    v.title = '<b>bold?</b>';
    v.sub = 'Look in `<i>x</i>` and <img src=x onerror=alert(1)>';
    v.problem = 'A `mono` piece';
    v.foot_left = '`Band` <b>Room</b>';
  }),
}, [
  () => {
    eq(text('title'), '<b>bold?</b>', 'title literally');
    eq($('title').children.length, 0, 'no element in the title');
    eq(text('sub'), 'Look in <i>x</i> and <img src=x onerror=alert(1)>', 'sub literally');
    eq([...$('sub').children].map((c) => [c.tagName, c.className, c.textContent]), [['SPAN', 'mono', '<i>x</i>']], 'one mono span');
    eq([...$('problem').querySelectorAll('.mono')].map((c) => c.textContent), ['mono'], 'problem mono');
    eq(text('foot-l'), 'Band <b>Room</b>', 'footer');
    eq(document.querySelectorAll('img, i').length, 0, 'no element from the texts');
  },
]);

pageCase('unknown icon and tones fall back', {
  view: withView(IDLE, (v) => {
    v.icon = 'unicorn';
    v.tone = 'sparkly';
    v.banner = { text: 'Heads up', tone: 'sparkly', button: null };
    v.badge = { label: 'Mystery', tone: 'sparkly' };
  }),
}, [
  () => {
    const drawn = $('badge').innerHTML;
    emit('view', withView(IDLE, (v) => { v.icon = 'alert'; }));
    eq(drawn, $('badge').innerHTML, 'an unknown icon draws alert');
    emit('view', withView(IDLE, (v) => {
      v.icon = 'unicorn';
      v.tone = 'sparkly';
      v.banner = { text: 'Heads up', tone: 'sparkly', button: null };
      v.badge = { label: 'Mystery', tone: 'sparkly' };
    }));
    ok($('badge').classList.contains('dim'), 'badge tone dim');
    ok($('banner').classList.contains('accent'), 'banner tone accent');
    ok(!visible('banner-btn'), 'no banner button');
    eq($('tier-pill').className, 'pill tier-dim', 'support badge tone dim');
  },
]);

pageCase('every icon draws with the badge', { view: IDLE }, [
  () => {
    const drawings = new Set();
    for (const icon of ['folder', 'clock', 'up', 'list', 'check', 'wifi', 'lock', 'alert', 'plug']) {
      emit('view', withView(IDLE, (v) => { v.icon = icon; }));
      const svg = $('badge').querySelector('svg');
      eq([svg.getAttribute('stroke-width'), svg.getAttribute('fill')], ['2.2', 'none'], icon);
      drawings.add($('badge').innerHTML);
    }
    eq(drawings.size, 9, 'nine different drawings');
  },
]);

pageCase('the revoked note opens with What happened? and closes again', { view: 'revoked.json/with a band' }, [
  () => {
    ok(!visible('note'), 'closed at first');
    click(buttonByText('What happened?'));
    ok(visible('note'), 'opened');
    click(buttonByText('What happened?'));
    ok(!visible('note'), 'closed again');
    eq(commands(), [], 'no command');
  },
]);

pageCase('the connected screen focuses its button once', { view: 'connected.json/just connected' }, [
  () => eq(document.activeElement, $('primary'), 'focused'),
]);

// ---- style ----

pageCase('fonts: Archivo 800 and IBM Plex Mono 400 are loaded', { view: 'waiting.json/a quarter sent, chunk counts present' }, [
  fonts(),
  () => {
    const loaded = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '') + ' ' + f.weight);
    ok(loaded.includes('Archivo 800'), 'Archivo 800 among ' + loaded.join(', '));
    ok(loaded.includes('IBM Plex Mono 400'), 'IBM Plex Mono 400 among ' + loaded.join(', '));
    ok(css('title', 'font-family').startsWith('Archivo'), 'the title in Archivo');
    eq(css('title', 'font-weight'), '800', 'title weight');
  },
]);

pageCase('an accent badge has the warning colour, not the accent', { view: 'offline.json/runner starting' }, [
  () => {
    eq(view('offline.json/runner starting').tone, 'accent', 'the view is accent');
    eq(css('badge', 'background-color'), rootColour('--warn'), 'warning background');
    ok(css('badge', 'background-color') !== rootColour('--accent'), 'not the accent');
    eq(css('badge', 'color'), 'rgb(31, 23, 5)', 'ink');
  },
]);

pageCase('reduced motion: the indeterminate bar stands at 60 %, no confetti', { view: 'upload_phases.json/hash' }, [
  () => {
    ok(matchMedia('(prefers-reduced-motion: reduce)').matches, 'the host asks for reduced motion');
    const bar = $('bar');
    const fill = $('bar-fill');
    ok(bar.classList.contains('indet'), 'indeterminate');
    const ratio = fill.getBoundingClientRect().width / bar.clientWidth;
    ok(Math.abs(ratio - 0.6) < 0.01, 'fill at 60 %, got ' + ratio);
    eq(css(fill, 'animation-name'), 'none', 'no slide');
  },
  () => {
    emit('view', view('idle.json/done once celebrated_at holds that finished_at'));
    ok(visible('celebrate'), 'the celebration line');
    eq(css('celebrate', 'display', '::before'), 'none', 'first layer of dots');
    eq(css('celebrate', 'display', '::after'), 'none', 'second layer of dots');
  },
  () => {
    emit('view', view('upload_phases.json/with time left'));
    const ratio = $('bar-fill').getBoundingClientRect().width / $('bar').clientWidth;
    ok(Math.abs(ratio - 0.25) < 0.01, 'a determinate fill at 25 %, got ' + ratio);
  },
]);

const trialCard = 'cards.json/a trial reminder';
pageCase('at 420 px the Bitwig card items stack', { view: trialCard }, [
  () => {
    const item = document.querySelector('.bwitem');
    eq(css(item, 'flex-direction'), 'row', 'side by side at 480 px');
  },
  resize(420),
  () => {
    const item = document.querySelector('.bwitem');
    eq(css(item, 'flex-direction'), 'column', 'stacked at 420 px');
    const button = item.querySelector('button');
    ok(Math.abs(button.getBoundingClientRect().width - item.clientWidth) < 1, 'a full-width button');
  },
  resize(480),
]);

const LONG = 'a-very-long-take-name-that-goes-on-and-on-'.repeat(6) + '.wav';
pageCase('a long file name is cut with an ellipsis and never widens the window', {
  view: withView('upload_phases.json/with time left', (v) => {
    v.row = { left: LONG, right: '12 MB', right_pill: null, left_mono: true };
    v.foot_left = LONG;
    v.title = LONG;
  }),
}, [
  () => {
    const left = $('row-l');
    ok(left.scrollWidth > left.clientWidth, 'the name is longer than its room');
    eq(css(left, 'text-overflow'), 'ellipsis', 'cut with an ellipsis');
    eq(css('foot-l', 'text-overflow'), 'ellipsis', 'the footer too');
    eq(document.documentElement.scrollWidth, 480, 'the page is as wide as the window');
    ok($('row').getBoundingClientRect().right <= 480 - 16 + 0.5, 'the row stays inside');
    ok($('title').getBoundingClientRect().right <= 480, 'the title breaks');
  },
]);

pageCase('no policy violations on a screen with QR pictures, fonts and a bar', {
  view: withView('pairing.json/https on port 8443', (v) => { v.share = view('idle.json/first practice while celebrated_at is unset').share; }),
}, [
  fonts(),
  () => {
    $('otherways').open = true;
    emit('open_share', null);
    ok(visible('share-qr'), 'share sheet');
    eq(lk.violations, [], 'violations');
  },
  fonts(),
]);
const lk = window.__lk;
