// The page host's harness, injected before any page script (see page_host.cpp).
//
// A table file declares its cases with
//   pageCase(name, options, [step, ...])
// options: view   the key of a fixture view ("pairing.json/row name") or a view object that
//                 get_view answers with (none: get_view answers null)
//          bridge false: no bridge at all
//          now    the fake clock's start, an RFC 3339 text (default 2026-12-24T13:00:00Z, the
//                 fixtures' own time)
//          rules  {cmd: rule} for invokes; a rule is "ok" (resolve null, the default), "hold"
//                 (stay pending until settled), {ok: value} or {err: "sentence"}
// A step is a function (its return value, when it is a host request, goes to the host; a thrown
// error fails the case) or a host request: shot(name), resize(width), fonts().
// Helpers for steps: view(key), emit(event, payload), tick(ms), calls(), lastCall(), settle(i,
// ok, value), click(id or element), $(id), text(id), visible(id), eq(actual, expected, what),
// ok(cond, what).
'use strict';

(() => {
  const RealDate = Date;
  const cases = [];
  const index = Number(new URLSearchParams(location.search).get('case'));
  const lk = { cases, calls: [], listeners: {}, rules: {}, errors: [], violations: [] };
  window.__lk = lk;

  // ---- fake clock: Date and the timer functions ----
  let now = RealDate.parse('2026-12-24T13:00:00Z');
  let timers = [];
  let nextId = 1;
  class FakeDate extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(now);
      else super(...args);
    }
    static now() { return now; }
  }
  FakeDate.parse = RealDate.parse;
  FakeDate.UTC = RealDate.UTC;
  window.Date = FakeDate;
  const addTimer = (fn, ms, every) => {
    const id = nextId++;
    const wait = Math.max(0, Number(ms) || 0);
    timers.push({ id, fn, at: now + wait, every: every ? Math.max(1, wait) : 0 });
    return id;
  };
  window.setTimeout = (fn, ms) => addTimer(fn, ms, false);
  window.setInterval = (fn, ms) => addTimer(fn, ms, true);
  window.clearTimeout = window.clearInterval = (id) => { timers = timers.filter((t) => t.id !== id); };
  lk.tick = (ms) => {
    const end = now + ms;
    for (;;) {
      const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      now = due.at;
      if (due.every) due.at += due.every;
      else timers = timers.filter((t) => t !== due);
      due.fn();
    }
    now = end;
  };
  lk.setNow = (text) => { now = RealDate.parse(text); };

  // ---- errors and policy violations ----
  window.addEventListener('error', (e) => lk.errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => lk.errors.push('unhandled rejection: ' + String(e.reason)));
  document.addEventListener('securitypolicyviolation', (e) => {
    lk.violations.push(e.violatedDirective + ' ' + (e.blockedURI || 'inline'));
  });

  // ---- the stub bridge ----
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const applyRule = (call, rule) => {
    if (rule === 'hold') return;
    if (rule && typeof rule === 'object' && 'err' in rule) call.reject(rule.err);
    else call.resolve(rule && typeof rule === 'object' && 'ok' in rule ? copy(rule.ok) : null);
    call.settled = true;
  };
  const stubBridge = {
    invoke(cmd, args) {
      const call = { cmd, args: copy(args), settled: false };
      lk.calls.push(call);
      return new Promise((resolve, reject) => {
        call.resolve = resolve;
        call.reject = reject;
        applyRule(call, Object.prototype.hasOwnProperty.call(lk.rules, cmd) ? lk.rules[cmd] : 'ok');
      });
    },
    listen(event, handler) {
      (lk.listeners[event] = lk.listeners[event] || []).push(handler);
    },
  };

  // ---- helpers for the tables ----
  const fixture = (key) => {
    const v = window.__lkViews[key];
    if (!v) throw new Error('no fixture view ' + key);
    return copy(v);
  };
  const describe = (v) => JSON.stringify(v);
  const h = {
    view: fixture,
    emit(event, payload) {
      for (const handler of lk.listeners[event] || []) handler(copy(payload));
    },
    tick: (ms) => lk.tick(ms),
    calls: () => lk.calls.map((c) => ({ cmd: c.cmd, args: c.args })),
    commands: () => lk.calls.map((c) => c.cmd).filter((c) => c !== 'get_view'),
    lastCall: () => {
      const c = lk.calls[lk.calls.length - 1];
      return c ? { cmd: c.cmd, args: c.args } : null;
    },
    settle(i, ok, value) {
      const c = lk.calls[i < 0 ? lk.calls.length + i : i];
      if (!c || c.settled) throw new Error('no pending call ' + i);
      c.settled = true;
      if (ok) c.resolve(value === undefined ? null : value);
      else c.reject(value);
    },
    rule(cmd, rule) { lk.rules[cmd] = rule; },
    $: (id) => {
      const e = document.getElementById(id);
      if (!e) throw new Error('no element #' + id);
      return e;
    },
    text: (id) => h.$(id).textContent,
    visible: (id) => {
      let e = typeof id === 'string' ? h.$(id) : id;
      for (; e; e = e.parentElement) {
        if (e.hidden || getComputedStyle(e).display === 'none') return false;
      }
      return true;
    },
    click(target) {
      const e = typeof target === 'string' ? h.$(target) : target;
      if (!e) throw new Error('nothing to click');
      e.click();
    },
    buttonByText(text, root) {
      const found = [...(root || document).querySelectorAll('button')].find((b) => b.textContent === text);
      if (!found) throw new Error('no button "' + text + '"');
      return found;
    },
    toast: () => {
      const t = document.querySelector('#msg .toast');
      if (!t) return null;
      const textNode = t.querySelector('.toast-text');
      return { text: textNode ? textNode.textContent : t.textContent, problem: t.classList.contains('err') };
    },
    eq(actual, expected, what) {
      if (describe(actual) !== describe(expected)) {
        throw new Error((what || 'value') + ': got ' + describe(actual) + ', want ' + describe(expected));
      }
    },
    ok(cond, what) {
      if (!cond) throw new Error(what || 'condition failed');
    },
    shot: (name) => ({ shot: name }),
    resize: (width) => ({ resize: width }),
    fonts: () => ({ fonts: true }),
  };
  Object.assign(window, h);
  window.pageCase = (name, options, steps) => cases.push({ name, options: options || {}, steps });

  lk.caseName = () => (cases[index] ? cases[index].name : '');

  // Runs at the end of the injected script, once the table has declared its cases.
  lk.boot = () => {
    const c = cases[index];
    if (!c) return;
    const o = c.options;
    if (o.now) lk.setNow(o.now);
    Object.assign(lk.rules, o.rules || {});
    if (!('get_view' in lk.rules)) {
      const start = typeof o.view === 'string' ? fixture(o.view) : (o.view || null);
      lk.rules.get_view = { ok: start };
    }
    if (o.bridge !== false) window.larkspireBridge = stubBridge;
  };

  lk.step = (j) => {
    const c = cases[index];
    const answer = (v) => JSON.stringify(v);
    if (!c) return answer({ fail: 'no case' });
    if (j >= c.steps.length) {
      if (lk.errors.length) return answer({ fail: 'script errors: ' + lk.errors.join('; ') });
      if (lk.violations.length) return answer({ fail: 'policy violations: ' + lk.violations.join('; ') });
      return answer({ done: true });
    }
    const s = c.steps[j];
    try {
      const r = typeof s === 'function' ? s() : s;
      if (r && typeof r === 'object' && ('shot' in r || 'resize' in r || 'fonts' in r)) return answer(r);
      if (lk.errors.length) return answer({ fail: 'script errors: ' + lk.errors.join('; ') });
      return answer({ ok: true });
    } catch (e) {
      return answer({ fail: String(e && e.message ? e.message : e) });
    }
  };
})();
