// The Now page: every metered program's seats as a bar, who holds, who a seat is held for and
// who waits; polled every second, so a taken seat shows without a reload.
'use strict';

function program(app) {
  const seats = Math.max(app.seats, 1);
  const used = Meter.el('div', {class: 'used'});
  used.style.width = `${Math.min(100, (100 * app.in_use) / seats)}%`;
  const held = Meter.el('div', {class: 'held'});
  held.style.left = used.style.width;
  held.style.width = `${Math.min(100, (100 * app.held_for.length) / seats)}%`;
  const bar = Meter.el('div', {class: app.in_use >= app.seats ? 'bar full' : 'bar', title: `${app.in_use} of ${app.seats}`}, used, held);
  const person = [
    {title: 'user', value: p => p.user},
    {title: 'workstation', value: p => p.workstation},
  ];
  return Meter.el('section', {class: 'program', 'data-program': app.name},
    Meter.el('h2', {}, app.name),
    bar,
    Meter.el('p', {class: 'counts'},
      'seats ', Meter.el('b', {class: 'seats'}, app.seats),
      ', in use ', Meter.el('b', {class: 'in-use'}, app.in_use),
      ', held ', Meter.el('b', {class: 'held-count'}, app.held_for.length),
      ', waiting ', Meter.el('b', {class: 'waiting'}, app.waiters.length)),
    Meter.table([...person, {title: 'since', value: p => Meter.when(p.since)}, {title: 'program', value: p => p.path}],
                app.holders, 'nobody holds a seat'),
    app.held_for.length ? Meter.el('h3', {}, 'held for') : '',
    app.held_for.length ? Meter.table([...person, {title: 'until', value: p => Meter.when(p.until)}], app.held_for) : '',
    app.waiters.length ? Meter.el('h3', {}, 'waiting') : '',
    app.waiters.length ? Meter.table([...person, {title: 'since', value: p => Meter.when(p.since)}], app.waiters) : '');
}

Meter.every(1000, async () => {
  const status = await Meter.get('/api/status');
  const metered = status.filter(a => !a.report_only);
  const page = document.getElementById('page');
  page.replaceChildren(...(metered.length ? metered.map(program) : [Meter.el('p', {}, 'No program is metered.')]));
});
