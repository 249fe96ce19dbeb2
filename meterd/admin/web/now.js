// The Now page: one row per metered program, the most pressed first (in use, held and waiting
// against its seats), searched by name; who holds, who a seat is held for and who waits for
// one program on demand. Polled every second; only the rows and cells that changed are written.
'use strict';

let open = null;  // the program whose holders are shown
const details = Meter.el('section', {class: 'program', id: 'holders', hidden: ''});
const title = Meter.el('h2');
const bar = Meter.el('div', {class: 'bar'}, Meter.el('div', {class: 'used'}), Meter.el('div', {class: 'held'}));
const person = [
  {title: 'user', value: p => p.user, sort: 'user'},
  {title: 'workstation', value: p => p.workstation, sort: 'workstation'},
];
let lastAnswer = null;
const heldFor = Meter.liveTable([...person, {title: 'until', value: p => Meter.when(p.until)}],
                                p => `${p.user}|${p.workstation}|${p.until}`, 'no seat is held');
const waiting = Meter.liveTable([...person, {title: 'since', value: p => Meter.when(p.since)}],
                                p => `${p.user}|${p.workstation}|${p.since}`, 'nobody waits');
const holders = Meter.pager([...person, {title: 'since', value: p => Meter.when(p.since), sort: 'since'},
                             {title: 'program', value: p => p.path}],
  p => `${p.user}|${p.workstation}|${p.since}|${p.path}`,
  async query => {
    lastAnswer = await Meter.get(`/api/holders?program=${encodeURIComponent(open)}&${query}`);
    heldFor.update(lastAnswer.held_for.rows);
    waiting.update(lastAnswer.waiters.rows);
    return lastAnswer.holders;
  }, {empty: 'nobody holds a seat', search: 'search user or workstation'});
details.append(title, bar, Meter.el('h3', {}, 'holders'), holders.box,
               Meter.el('h3', {}, 'held for'), heldFor.box, Meter.el('h3', {}, 'waiting'), waiting.box);

function drawBar(app) {
  const seats = Math.max(app.seats, 1);
  const [used, held] = bar.children;
  used.style.width = `${Math.min(100, (100 * app.in_use) / seats)}%`;
  held.style.left = used.style.width;
  held.style.width = `${Math.min(100, (100 * app.held) / seats)}%`;
  bar.className = app.in_use >= app.seats ? 'bar full' : 'bar';
  bar.title = `${app.in_use} of ${app.seats}`;
}

function show(name) {
  open = open === name ? null : name;
  details.hidden = open === null;
  if (open !== null) {
    title.textContent = open;
    holders.state.page = 1;
    holders.refresh().catch(e => Meter.state(`cannot reach meterd (${e.message})`));
  }
}

const summary = Meter.liveTable([
  {title: 'program', value: a => a.name, cls: 'name'},
  {title: 'seats', value: a => a.seats, num: true, cls: 'seats'},
  {title: 'in use', value: a => a.in_use, num: true, cls: 'in-use'},
  {title: 'held', value: a => a.held, num: true, cls: 'held-count'},
  {title: 'waiting', value: a => a.waiting, num: true, cls: 'waiting'},
  {title: 'at limit (24 h)', value: a => `${Math.round(100 * a.at_limit)}%`, num: true, cls: 'at-limit'},
], a => a.name, 'No program matches.');
summary.box.addEventListener('click', e => {
  const tr = e.target.closest('tr[data-key]');
  if (tr) show(tr.dataset.key);
});
const search = Meter.el('input', {type: 'search', class: 'search', placeholder: 'search programs', 'aria-label': 'search programs'});
const count = Meter.el('span', {class: 'count'});
document.getElementById('page').replaceChildren(
  Meter.el('div', {class: 'controls'}, search, count),
  Meter.el('p', {class: 'hint'}, 'Click a program for who holds, who a seat is held for and who waits.'),
  summary.box, details);

async function poll() {
  const answer = await Meter.get(`/api/now?search=${encodeURIComponent(search.value)}`);
  summary.update(answer.programs);
  for (const tr of summary.box.querySelectorAll('tr[data-key]')) {
    tr.dataset.program = tr.dataset.key;
    tr.classList.toggle('open', tr.dataset.key === open);
  }
  count.textContent = answer.metered ? `${answer.programs.length} of ${answer.metered} metered program(s)` : 'No program is metered.';
  const app = answer.programs.find(a => a.name === open);
  if (app) {
    drawBar(app);
    await holders.refresh();
  }
  document.body.dataset.loaded = 'yes';
}
search.addEventListener('input', () => poll().catch(e => Meter.state(`cannot reach meterd (${e.message})`)));
Meter.every(1000, poll);
