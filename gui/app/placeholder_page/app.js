// A stand-in page for the window until the real page is in gui/page: it draws the screen's
// title and buttons and sends a button's command, through the same bridge and ids.
'use strict';
(function () {
  const bridge = window.larkspireBridge;
  const $ = (id) => document.getElementById(id);
  if (!bridge) { $('title').textContent = 'Open this in the Larkspire window'; return; }
  const ARG_KEYS = { bitwig_export: 'name', open_url: 'url', open_program: 'id' };
  function run(button) {
    const args = {};
    if (button.arg != null && ARG_KEYS[button.id]) args[ARG_KEYS[button.id]] = button.arg;
    bridge.invoke(button.id, args).catch((e) => { $('msg').textContent = String(e); });
  }
  function draw(view) {
    if (!view) return;
    $('win').dataset.screen = view.screen;
    $('title').textContent = view.title;
    $('sub').textContent = view.sub;
    const primary = view.buttons.find((b) => b.primary);
    $('primary').hidden = !primary;
    $('primary').textContent = primary ? primary.label : '';
    $('primary').onclick = primary ? () => run(primary) : null;
    const actions = $('actions');
    actions.replaceChildren();
    view.buttons.filter((b) => b !== primary).forEach((b) => {
      const el = document.createElement('button');
      el.type = 'button';
      el.textContent = b.label;
      el.onclick = () => run(b);
      actions.appendChild(el);
    });
  }
  bridge.listen('view', draw);
  bridge.listen('toast', (t) => { $('msg').textContent = t; });
  bridge.listen('notice', (t) => { $('msg').textContent = t; });
  bridge.invoke('get_view', {}).then(draw);
})();
