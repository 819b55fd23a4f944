// What clicks do: the dispatcher's table of ids, the one-at-a-time rule, the pairing retry and
// apply steps, copying links and the toast bar.

const SHARE = { url: 'https://band.example/join/abc', text: '', qr_svg: null, can_open: true, offer: false };

// An idle view that holds every link the dispatcher reads, with one extra button.
const idleWith = (extra) => {
  const v = view('tail.json/a paired idle screen: band and computer');
  Object.assign(v, {
    practice_url: 'https://band.example/?s=7',
    server_url: 'https://band.example/sessions',
    setup_url: 'https://band.example/setup',
    share: Object.assign({}, SHARE),
    pair: Object.assign(view('pairing.json/https on port 8443').pair, { approve_url: 'https://band.example/approve' }),
  });
  v.buttons = v.buttons.concat([{ id: extra.id, label: 'Target', primary: false, arg: extra.arg ?? null }]);
  if (extra.patch) extra.patch(v);
  return v;
};

const none = {};
// [id, arg, the calls it makes (besides get_view), the toast it shows (null: none)]
const DISPATCH = [
  ['retry_now', null, [['retry_now', none]], 'Trying again now…'],
  ['session_skip', null, [['session_skip', none]], 'OK, that one will not be sent.'],
  ['link_recheck', null, [['link_recheck', none]], 'Looking for Bitwig…'],
  ['session_start', null, [['session_start', none]], 'Starting your session…'],
  ['session_end', null, [['session_end', none]], 'Ending your session…'],
  ['session_takeover', null, [['session_takeover', none]], 'OK, Larkspire is taking over this session…'],
  ['session_handback', null, [['session_handback', none]], 'OK, handing this session back to you…'],
  ['bw_trial_yes', null, [['bitwig_trial', { yes: true }]], 'OK. Larkspire will count down your Bitwig trial.'],
  ['bw_trial_no', null, [['bitwig_trial', { yes: false }]], 'OK. Larkspire won’t mention the trial.'],
  ['bw_export', 'Jam 1', [['bitwig_export', { name: 'Jam 1' }]], 'Getting Jam 1 ready to send…'],
  ['bw_export', null, [], null],
  ['soundcheck_confirm', null, [['soundcheck_confirm', none]], 'OK. Now save your template in Bitwig.'],
  ['soundcheck_retry', null, [['soundcheck_retry', none]], 'Trying the backup again…'],
  ['older_skip', null, [['older_skip', none]], 'OK. Larkspire won’t ask about these again.'],
  ['pause', null, [['pause', none]], 'Paused. Nothing uploads until you press Resume.'],
  ['resume', null, [['resume', none]], 'Resumed. Uploads carry on.'],
  ['rescan', null, [['rescan', none]], 'Looking for new sessions…'],
  ['pair_cancel', null, [['pair_cancel', none]], 'Cancelled.'],
  ['update_now', null, [['update_now', none]], 'Updating Larkspire. This window may close for a moment.'],
  ['restart_app', null, [['restart_app', none]], 'Restarting Larkspire…'],
  ['older_send_all', null, [['older_send', none]], 'Sending them. This can take a while.'],
  ['confirm_yes', null, [['confirm_band', { yes: true }]], 'Connected. Sessions will upload by themselves.'],
  ['confirm_no', null, [['confirm_band', { yes: false }]], 'Cancelled. Nothing was connected.'],
  ['open_practice', null, [['open_url', { url: 'https://band.example/?s=7' }]], 'Opening your session in your browser…'],
  ['check_updates', null, [['check_updates', none]], 'Checking for updates…'],
  ['open_practices', null, [['open_url', { url: 'https://band.example/sessions' }]], 'Opening Larkspire in your browser…'],
  ['open_link', 'https://band.example/b', [['open_url', { url: 'https://band.example/b' }]], 'Opening your band’s page in your browser…'],
  ['open_link', null, [], null],
  ['open_program', 'bitwig', [['open_program', { id: 'bitwig' }]], 'Opening it…'],
  ['setup_open', null, [['setup_open', none]], null],
  ['setup_close', null, [['setup_close', none]], null],
  ['ardour_note_dismiss', null, [['ardour_note_dismiss', none]], null],
  ['open_setup', null, [['open_url', { url: 'https://band.example/setup' }]], null],
  ['add_folder', null, [['choose_folder', { replace: false }]], 'Choose a folder in the window that opened.'],
  ['change_folder', null, [['choose_folder', { replace: true }]], 'Choose a folder in the window that opened.'],
  ['share_open_browser', null, [['open_url', { url: SHARE.url }]], null],
  ['start_runner', null, [['start_runner', none]], 'Starting…'],
  ['setup_select', 'reaper', [['setup_select', { sel: 'reaper' }]], null],
  ['setup_watch', 'reaper', [['setup_watch', { recipe: 'reaper' }]], null],
  ['setup_choose_folder', 'reaper', [['choose_folder', { replace: false, recipe: 'reaper' }]], null],
  ['setup_choose_folder', null, [['choose_folder', { replace: false }]], null],
  ['open_doc', 'https://reaper.example/docs', [['open_doc', { url: 'https://reaper.example/docs' }]], null],
  ['pair_approve', null, [['open_url', { url: 'https://band.example/approve' }]], 'Opening your band’s page in your browser…'],
  ['celebrate_continue', null, [['celebrate_continue', none]], null],
  // page actions change only the page
  ['share_open', null, [], null],
  ['share_close', null, [], null],
  ['what_happened', null, [], null],
  ['form_back', null, [], null],
  ['pair_again', null, [], null],
  // ids the page does not know do nothing
  ['dance', null, [], null],
  ['', null, [], null],
];

const dispatchStep = ([id, arg, want, toastText], patch) => () => {
  lk.calls.length = 0;
  emit('toast', '');
  emit('view', idleWith({ id, arg, patch }));
  click(buttonByText('Target'));
  const what = 'id "' + id + '"' + (arg ? ' with ' + arg : '');
  eq(calls(), want.map(([cmd, args]) => ({ cmd, args })), what + ': calls');
  const t = toast();
  eq(t ? t.text : null, toastText, what + ': toast');
  if (t) eq(t.problem, false, what + ': good news');
};
const lk = window.__lk;

pageCase('dispatcher: every id sends its command and shows its toast', { view: null },
  DISPATCH.map((row) => dispatchStep(row)));

pageCase('dispatcher: update_now through a package manager', { view: null }, [
  dispatchStep(['update_now', null, [['update_now', none]], 'Updating Larkspire…'],
    (v) => { v.about.via_package = true; }),
]);

pageCase('dispatcher: links and records missing do nothing', { view: null }, [
  dispatchStep(['open_practice', null, [], null], (v) => { v.practice_url = null; }),
  dispatchStep(['open_practices', null, [], null], (v) => { v.server_url = null; }),
  dispatchStep(['open_setup', null, [], null], (v) => { v.setup_url = null; }),
  dispatchStep(['pair_approve', null, [], null], (v) => { v.pair.approve_url = null; }),
  dispatchStep(['share_open_browser', null, [], null], (v) => { v.share.can_open = false; }),
  dispatchStep(['copy_link', null, [], null], (v) => { v.practice_url = null; }),
  dispatchStep(['share_copy', null, [], null], (v) => { v.share = null; }),
]);

pageCase('dispatcher: open_practice on the first-practice screen continues the celebration first',
  { view: 'idle.json/first practice while celebrated_at is unset' }, [
    () => {
      click('primary');
      eq(commands(), ['celebrate_continue', 'open_url'], 'commands');
      eq(lastCall().args, { url: 'https://band.example/?s=1' }, 'open_url');
      eq(toast().text, 'Opening your session in your browser…', 'toast');
    },
  ]);

pageCase('dispatcher: fixed controls', { view: 'update.json/available with self-update' }, [
  () => { click('banner-btn'); eq(lastCall(), { cmd: 'update_now', args: {} }, 'banner'); },
  () => { click('about-btn'); eq(lastCall(), { cmd: 'update_now', args: {} }, 'About update'); },
  () => { click('about-status'); eq(lastCall(), { cmd: 'check_updates', args: {} }, 'status pill'); },
  () => {
    click('menu-btn');
    click('about-rescan');
    eq(lastCall(), { cmd: 'rescan', args: {} }, 'rescan');
    ok(!visible('menu'), 'rescan closes the More sheet');
  },
  () => {
    click('menu-btn');
    click('menu-folder-btn');
    eq(lastCall(), { cmd: 'choose_folder', args: { replace: true } }, 'folder');
    ok(!visible('menu'), 'the folder button closes the More sheet');
  },
  () => {
    lk.calls.length = 0;
    click('menu-btn');
    click('about-report');
    eq(calls(), [{ cmd: 'open_url', args: { url: view('update.json/available with self-update').report_url } }], 'report');
    eq(toast().text, 'Opening in your browser…', 'link toast');
    ok(visible('menu'), 'links leave the More sheet open');
    click('menu-x');
    ok(!visible('menu'), 'menu-x closes the sheet');
  },
]);

pageCase('one at a time: a second click waits, a rejection shows its sentence and frees the dock',
  { view: 'waiting.json/a quarter sent, chunk counts present', rules: { retry_now: 'hold' } }, [
    () => {
      const tryNow = buttonByText('Try now');
      click(tryNow);
      click(tryNow);
      eq(commands(), ['retry_now'], 'one command');
      ok(tryNow.disabled, 'the dock is disabled while pending');
      eq(toast().text, 'Trying again now…', 'toast at once');
    },
    () => {
      // A view while pending draws fresh, enabled buttons that still do nothing.
      emit('view', view('waiting.json/a quarter sent, chunk counts present'));
      const tryNow = buttonByText('Try now');
      ok(!tryNow.disabled, 'fresh buttons are enabled');
      click(tryNow);
      eq(commands(), ['retry_now'], 'still one command');
    },
    () => settle(-1, false, 'The runner didn’t answer in time.'),
    () => {
      eq(toast(), { text: 'The runner didn’t answer in time.', problem: true }, 'problem toast');
      const close = buttonByText('Close', $('msg'));
      ok(!buttonByText('Try now').disabled, 'the dock works again');
      click(close);
      eq(toast(), null, 'Close removes it');
      click(buttonByText('Try now'));
      eq(commands(), ['retry_now', 'retry_now'], 'a new attempt');
    },
  ]);

pageCase('older sessions: every box unticked skips them', { view: 'idle.json/two older sessions' }, [
  () => {
    for (const box of $('choices').querySelectorAll('input')) click(box);
    click(buttonByText('Send ticked'));
    eq(lastCall(), { cmd: 'older_skip', args: {} }, 'skip');
    eq(toast().text, 'OK, those will not be sent.', 'toast');
  },
]);

pageCase('older sessions: ticked keys in list order, unticks kept across views',
  { view: 'idle.json/two older sessions' }, [
    () => {
      click($('choices').querySelector('input[data-key="a"]'));
      emit('view', view('idle.json/two older sessions'));
      const boxes = [...$('choices').querySelectorAll('input')];
      eq(boxes.map((b) => [b.dataset.key, b.checked]), [['a', false], ['b', true]], 'after a new view');
      click(buttonByText('Send ticked'));
      eq(lastCall(), { cmd: 'older_send', args: { keys: ['b'] } }, 'send');
      eq(toast().text, 'Sending the ones you ticked.', 'toast');
    },
    () => {
      click($('choices').querySelector('input[data-key="a"]'));
      click(buttonByText('Send ticked'));
      eq(lastCall(), { cmd: 'older_send', args: { keys: ['a', 'b'] } }, 'ticked again, in list order');
    },
  ]);

pageCase('pair_again on revoked shows the form; Back returns; pairing drops it',
  { view: 'revoked.json/with a band' }, [
    () => {
      click(buttonByText('Connect again'));
      eq(text('title'), 'Connect to your band', 'title');
      eq(text('primary'), 'Add this computer to your band', 'primary');
      eq([...$('actions').children].map((b) => b.textContent), ['Back'], 'actions');
      eq($('win').dataset.screen, 'pair_form', 'data-screen');
      ok(visible('form') && !visible('problem'), 'the form in place of the screen');
      eq(commands(), [], 'no command');
    },
    () => {
      click(buttonByText('Back'));
      eq(text('title'), 'Removed from the band', 'back on revoked');
      eq($('win').dataset.screen, 'revoked', 'data-screen');
    },
    () => {
      click(buttonByText('Connect again'));
      emit('view', view('pairing.json/https on port 8443'));
      eq($('win').dataset.screen, 'pairing', 'the pairing view takes over');
      ok(visible('pair'), 'the code is shown');
      emit('view', view('revoked.json/with a band'));
      eq(text('title'), 'Removed from the band', 'the forced form is gone for good');
    },
    () => {
      click(buttonByText('Connect again'));
      $('f-server').value = 'https://other.example';
      $('f-name').value = 'Drum Room';
      click('primary');
      eq(lastCall(), { cmd: 'pair_start', args: { server: 'https://other.example', deviceName: 'Drum Room' } }, 'pair_start');
      eq(toast(), null, 'no toast');
    },
  ]);

pageCase('Connect again on revoked opens the form filled in with the band\'s address', { view: 'revoked.json/with a band' }, [
    () => {
      click(buttonByText('Connect again'));
      eq($('f-server').value, 'https://band.example', 'the address');
      eq($('f-name').value, 'Band Room', 'the name');
      click('primary');
      eq(lastCall(), { cmd: 'pair_start', args: { server: 'https://band.example', deviceName: 'Band Room' } }, 'pair_start');
    },
  ]);

pageCase('a pairing that did not finish shows its reason beside the form',
  { view: 'pair_refused.json/a pairing that ended without the network to blame' }, [
    () => {
      eq(text('title'), 'Couldn\'t connect to your band', 'title');
      ok(visible('form'), 'the form, to check the address');
      ok(visible('problem'), 'the problem box');
      eq(text('problem'), 'That address answered, but it isn\'t a Larkspire server. Check the address, then try again.', 'problem');
      eq($('f-server').value, 'https://band.example', 'the address');
    },
  ]);

const pairingWithRetry = () => {
  const v = view('pairing.json/https on port 8443');
  v.buttons.push({ id: 'pair_retry', label: 'Try again', primary: false, arg: null });
  return v;
};

pageCase('Try again on pairing cancels, then starts with the form record', { view: pairingWithRetry() }, [
  () => {
    $('f-server').value = 'typed but ignored';
    click(buttonByText('Try again'));
    eq(commands(), ['pair_cancel'], 'cancel first');
  },
  () => {
    eq(calls().slice(1), [
      { cmd: 'pair_cancel', args: {} },
      { cmd: 'pair_start', args: { server: 'https://larkspire.app', deviceName: 'Band Room' } },
    ], 'then start');
    eq(toast(), null, 'no toast on success');
  },
]);

pageCase('Try again: a rejected pair_cancel sends nothing more',
  { view: pairingWithRetry(), rules: { pair_cancel: { err: 'The runner is busy. Try again in a moment.' } } }, [
    () => click(buttonByText('Try again')),
    () => {
      eq(commands(), ['pair_cancel'], 'no pair_start');
      eq(toast(), { text: 'The runner is busy. Try again in a moment.', problem: true }, 'problem');
    },
  ]);

pageCase('Try again on refused with Other ways counts what was typed', {}, [
  () => {
    emit('view', Object.assign(view('pair_refused.json/pair_declined'), { other_ways: true }));
    $('f-server').value = 'https://typed.example';
    $('f-name').value = '';
    click(buttonByText('Try again'));
    eq(calls().slice(1), [
      { cmd: 'pair_start', args: { server: 'https://typed.example', deviceName: 'Band Room' } },
    ], 'typed server, the record for the empty name');
  },
]);

pageCase('Connect with these sends both commands with the fields exactly as typed',
  { view: 'pairing.json/https on port 8443' }, [
    () => {
      ok(visible('f-apply') || !$('f-apply').hidden, 'the apply button is there');
      $('f-server').value = 'Typed.Example:8443/x';
      $('f-name').value = ' Drum  Room ';
      click('f-apply');
    },
    () => {
      eq(calls().slice(1), [
        { cmd: 'pair_cancel', args: {} },
        { cmd: 'pair_start', args: { server: 'Typed.Example:8443/x', deviceName: ' Drum  Room ' } },
      ], 'calls');
      eq(toast().text, 'Getting a new code…', 'toast');
    },
  ]);

pageCase('typed pairing fields survive later views, an offline view included',
  { view: 'pairing.json/https on port 8443' }, [
    () => {
      $('f-server').value = 'https://mine.example';
      $('f-name').value = 'Loft';
      emit('view', view('offline.json/not running, server remembered'));
      ok(!visible('form'), 'no form while offline');
      emit('view', view('pairing.json/notice renewed'));
      eq([$('f-server').value, $('f-name').value], ['https://mine.example', 'Loft'], 'fields');
    },
  ]);

const DONE = () => Object.assign(view('idle.json/done with a title and songs'), { practice_url: 'https://band.example/?s=9' });

const stubClipboard = (writeText) => {
  Object.defineProperty(navigator, 'clipboard', { value: writeText ? { writeText } : undefined, configurable: true });
};

pageCase('copy_link with the clipboard granted', { view: DONE() }, [
  () => {
    window.copied = [];
    stubClipboard((text) => { window.copied.push(text); return Promise.resolve(); });
    document.execCommand = () => { throw new Error('the fallback must not run'); };
    click(buttonByText('Copy link for the band'));
  },
  () => {
    eq(window.copied, ['https://band.example/?s=9'], 'clipboard');
    eq(toast(), { text: 'Link copied.', problem: false }, 'toast');
  },
]);

pageCase('copy_link refused: the fallback copies', { view: DONE() }, [
  () => {
    stubClipboard(() => Promise.reject(new Error('denied')));
    window.commands = [];
    document.execCommand = (c) => { window.commands.push([c, document.activeElement.value]); return true; };
    click(buttonByText('Copy link for the band'));
  },
  () => {
    eq(window.commands, [['copy', 'https://band.example/?s=9']], 'execCommand');
    eq(document.querySelectorAll('textarea').length, 0, 'the text area is gone');
    eq(toast(), { text: 'Link copied.', problem: false }, 'toast');
  },
]);

pageCase('copy_link: when the fallback fails too, the link is shown', { view: DONE() }, [
  () => {
    stubClipboard(null);
    document.execCommand = () => false;
    click(buttonByText('Copy link for the band'));
    eq(toast(), {
      text: 'Couldn’t copy. The link is: ' + 'https://band.example/?s=9',
      problem: true,
    }, 'toast');
  },
]);

pageCase('share_copy copies the share link', { view: 'idle.json/first practice while celebrated_at is unset' }, [
  () => {
    window.copied = [];
    stubClipboard((text) => { window.copied.push(text); return Promise.resolve(); });
    click(buttonByText('Tell a friend'));
    click('share-copy');
  },
  () => {
    eq(window.copied, ['https://band.example/join/abc'], 'clipboard');
    eq(toast().text, 'Link copied.', 'toast');
  },
]);

pageCase('toasts and notices: how long they stay', { view: 'tail.json/a paired idle screen: band and computer' }, [
  () => {
    emit('notice', 'Starting…');
    eq(toast(), { text: 'Starting…', problem: false }, 'Starting… is good news');
    tick(3999);
    ok(toast() !== null, 'still there at 3999 ms');
    tick(1);
    eq(toast(), null, 'gone at 4 s');
  },
  () => {
    emit('toast', 'Sent.');
    tick(4000);
    eq(toast(), null, 'a toast leaves after 4 s');
  },
  () => {
    emit('notice', 'Couldn’t start Larkspire.');
    tick(600000);
    eq(toast(), { text: 'Couldn’t start Larkspire.', problem: true }, 'a notice stays');
    emit('toast', 'Replaced.');
    eq(toast(), { text: 'Replaced.', problem: false }, 'another message replaces it');
    emit('toast', '');
    eq(toast(), null, 'an empty message only clears');
  },
]);

pageCase('the share sheet: open_share, a view without share, Escape', { view: 'tail.json/a paired idle screen: band and computer' }, [
  () => {
    emit('open_share', null);
    ok(!visible('share'), 'open_share without a share record does nothing');
    emit('view', Object.assign(view('tail.json/a paired idle screen: band and computer'), { share: Object.assign({}, SHARE) }));
    ok(!visible('share'), 'a share record alone does not open it');
    emit('open_share', null);
    ok(visible('share'), 'open_share opens it');
    emit('view', view('tail.json/a paired idle screen: band and computer'));
    ok(!visible('share'), 'a view without share closes it');
    emit('view', Object.assign(view('tail.json/a paired idle screen: band and computer'), { share: Object.assign({}, SHARE) }));
    ok(!visible('share'), 'and it stays closed when the record comes back');
    emit('open_share', null);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    ok(!visible('share'), 'Escape closes it');
    click('menu-btn');
    click('about-share');
    ok(visible('share') && !visible('menu'), 'Tell a friend opens it and closes the More sheet');
    click('share-x');
    ok(!visible('share'), '× closes it');
    eq(commands(), [], 'no command');
  },
]);

pageCase('the More sheet: backdrop and Escape close it', { view: 'tail.json/a paired idle screen: band and computer' }, [
  () => {
    click('menu-btn');
    ok(visible('menu'), 'open');
    click($('menu').querySelector('.sheet-body'));
    ok(visible('menu'), 'a click on its content leaves it open');
    click('menu');
    ok(!visible('menu'), 'a click on the backdrop closes it');
    click('menu-btn');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    ok(!visible('menu'), 'Escape closes it');
  },
]);

pageCase('the About pill and the folder without editable folders', { view: 'tail.json/a paired idle screen: band and computer' }, [
  () => {
    click('menu-btn');
    ok(visible('about-status'), 'shown when a check is possible');
    eq(text('about-status'), 'Check for updates', 'pill text');
    eq(text('menu-folder'), 'Music/Practice', 'folder');
    ok(visible('menu-folder-btn') && visible('about-rescan'), 'folder button and rescan');
    const v = view('tail.json/a paired idle screen: band and computer');
    v.about.can_check = false;
    v.folders_editable = false;
    emit('view', v);
    ok(!visible('about-status'), 'hidden when no check is possible');
    eq(text('menu-folder'), 'not chosen yet', 'folder');
    ok(!visible('menu-folder-btn') && !visible('about-rescan'), 'no folder button, no rescan');
  },
]);
