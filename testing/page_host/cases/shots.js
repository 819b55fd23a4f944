// Reference snapshots at 480 x 720 with reduced motion: one per screen the fixtures give, the
// cards, the set-up panel, the sheets and the two kinds of toast.
const plain = (name, key) => pageCase('shot: ' + name, { view: key }, [shot(name)]);

pageCase('shot: connecting', { rules: { get_view: 'hold' } }, [shot('connecting')]);
plain('offline-starting', 'offline.json/runner starting');
plain('offline-stopped', 'offline.json/not running, server remembered');
plain('connected', 'connected.json/just connected');
plain('error-storage', 'error.json/storage with action retry');
plain('error-plan', 'error.json/plan with action open_band');
plain('error-update', 'error.json/update with action update_now');
plain('error-general', 'error.json/disk with action check_folder');
plain('paused', 'paused.json/paused');
pageCase('shot: revoked with its note', { view: 'revoked.json/with a band' }, [
  () => click(buttonByText('What happened?')),
  shot('revoked-note'),
]);
plain('waiting', 'waiting.json/a quarter sent, chunk counts present');
plain('pair-form', 'pair_refused.json/pair_form');
pageCase('shot: pairing with its code, QR and expiry',
  { view: 'pairing.json/https on port 8443', now: '2026-12-24T13:35:00Z' }, [
    () => { $('otherways').open = true; },
    shot('pairing'),
  ]);
plain('pairing-confirm-code', 'pairing.json/one-time link with a confirm code');
pageCase('shot: refused with Other ways open', {}, [
  () => {
    emit('view', Object.assign(view('pair_refused.json/pair_declined'), { other_ways: true }));
    $('otherways').open = true;
  },
  shot('pair-refused-other-ways'),
]);
plain('confirm', 'confirm.json/band from the pairing record');
plain('detected', 'detected.json/a folder of tracks');
plain('uploading', 'upload_phases.json/with time left');
plain('working', 'upload_phases.json/hash');
plain('idle', 'tail.json/an exporting program shows the folders and their help');
plain('done', 'idle.json/done with a title and songs');
plain('done-celebrate', 'idle.json/done once celebrated_at holds that finished_at');
plain('first-practice', 'idle.json/first practice while celebrated_at is unset');
plain('older', 'idle.json/two older sessions');
plain('update-banner', 'update.json/available with self-update');
plain('session-card', 'cards.json/ready with armed 1, a rename and a take key');
plain('bitwig-card', 'cards.json/Bitwig card: renamed, waiting and the question');
plain('bitwig-export', 'cards.json/an export window');
plain('bitwig-trial', 'cards.json/a trial reminder');
plain('sound-check', 'cards.json/sound check: checking a player');
plain('setup-detected', 'setup.json/auto with two detected: the detected list');
plain('setup-recipe', 'setup.json/an exporting program with a watched folder');
plain('setup-ready', 'setup.json/an unknown recipe id with nothing detected: the ready card');
pageCase('shot: the More sheet', { view: 'update.json/available with self-update' }, [
  () => click('menu-btn'),
  shot('more-sheet'),
]);
pageCase('shot: the share sheet', { view: 'idle.json/first practice while celebrated_at is unset' }, [
  () => click(buttonByText('Tell a friend')),
  () => ok(visible('share'), 'the share sheet is open'),
  shot('share-sheet'),
]);
pageCase('shot: a good-news toast', { view: 'tail.json/a paired idle screen: band and computer' }, [
  () => emit('toast', 'Sent. The Larks can open it now.'),
  shot('toast-good'),
]);
pageCase('shot: a problem toast', { view: 'tail.json/a paired idle screen: band and computer' }, [
  () => emit('notice', 'Larkspire couldn’t open that folder. Check that it still exists, then try again.'),
  shot('toast-problem'),
]);
