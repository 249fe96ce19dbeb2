// The Usage page: for a period, seats in use over time against each program's licence count,
// denials and peak per day, use per user and who waited for what; every table paged, searched
// and sorted by meterd, filtered by program and user, and also as CSV. Charts are Chart.js's.
'use strict';

const charts = [];
let current = null;  // {period, program, user} the tables show

// A chart is drawn when it comes near the screen: a site of many programs has as many charts,
// and drawing them all held the page up for seconds. The most pressed programs come first.
const waiting = new Map();  // chart box -> what draws it
const nearScreen = new IntersectionObserver(entries => {
  for (const e of entries) {
    if (!e.isIntersecting) continue;
    nearScreen.unobserve(e.target);
    const m = waiting.get(e.target);
    waiting.delete(e.target);
    if (m) charts.push(new Chart(m.canvas, m.config));
  }
}, {rootMargin: '200px 0px'});

function drawWhenSeen(made) {
  for (const m of made) {
    waiting.set(m.box, m);
    nearScreen.observe(m.box);
  }
}

// The share of its seats a program's busiest step used: how pressed it was in the period.
// Ties go to the program with more seats in use.
function pressure(program) {
  const peak = Math.max(0, ...program.series.map(p => p[1]));
  return {share: program.seats ? peak / program.seats : peak > 0 ? 1 : 0, peak};
}

function periodFromForm(form) {
  const now = Math.floor(Date.now() / 1000);
  const choice = form.period.value;
  if (choice === 'custom' && form.from.value && form.to.value) {
    const from = Math.floor(new Date(`${form.from.value}T00:00`).getTime() / 1000);
    const to = Math.floor(new Date(`${form.to.value}T00:00`).getTime() / 1000) + 86400;
    return {from, to};
  }
  const days = {day: 1, week: 7, month: 30}[choice] || 1;
  return {from: now - days * 86400, to: now};
}

function query(extra) {
  const offset = -new Date().getTimezoneOffset() * 60;
  const {period, program, user} = current;
  return new URLSearchParams({from: period.from, to: period.to, utc_offset: offset, program, user, ...(extra || {})}).toString();
}

function csvLink(table) {
  const a = Meter.el('a', {class: 'csv', download: `meterd-${table}.csv`}, 'CSV');
  a.dataset.table = table;
  return a;
}

// Ticks on whole local days (or whole hours for a short period), a readable number of them:
// Chart.js's own fall on round numbers of seconds, which are odd hours.
function alignedTicks(from, to) {
  const ticks = [];
  if (to - from > 2 * 86400) {
    const day = new Date(from * 1000);
    day.setHours(0, 0, 0, 0);
    const days = Math.ceil((to - from) / 86400);
    const stride = Math.max(1, Math.ceil(days / 12));
    for (let n = 0; ; n += stride) {
      const d = new Date(day);
      d.setDate(day.getDate() + n);  // local days, whatever a change of summer time does
      const t = d.getTime() / 1000;
      if (t > to) break;
      if (t >= from) ticks.push(t);
    }
  } else {
    const hours = Math.ceil((to - from) / 3600);
    const stride = [1, 2, 3, 4, 6, 12].find(s => hours / s <= 12) || 24;
    const hour = new Date(from * 1000);
    hour.setMinutes(0, 0, 0);
    for (let t = hour.getTime() / 1000; t <= to; t += 3600) {
      if (t >= from && new Date(t * 1000).getHours() % stride === 0) ticks.push(t);
    }
  }
  return ticks;
}

function timeTick(span) {
  return value => {
    const d = new Date(value * 1000);
    return span > 2 * 86400 ? d.toLocaleDateString() : d.toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'});
  };
}

function chartBox(title, id) {
  const canvas = Meter.el('canvas', {id});
  return {box: Meter.el('div', {class: 'chart'}, Meter.el('h3', {}, title), Meter.el('div', {class: 'frame'}, canvas)), canvas};
}

function seatChart(program, usage, index) {
  const {box, canvas} = chartBox(`${program.name}: seats in use`, `seats-${index}`);
  const points = program.series.map(([x, y]) => ({x, y}));
  const datasets = [{label: 'in use', data: points, stepped: true, borderColor: Meter.colour(index),
                     backgroundColor: Meter.colour(index, 0.15), fill: true, pointRadius: 0}];
  if (program.seats !== null) {
    datasets.push({label: 'licence', data: [{x: usage.from, y: program.seats}, {x: usage.to, y: program.seats}],
                   borderColor: '#c94040', borderDash: [6, 4], pointRadius: 0, fill: false});
  }
  const ticks = alignedTicks(usage.from, usage.to);
  return {box, canvas, config: {type: 'line', data: {datasets},
    options: {animation: false, responsive: true, maintainAspectRatio: false, parsing: true,
      scales: {x: {type: 'linear', min: usage.from, max: usage.to, ticks: {callback: timeTick(usage.to - usage.from)},
                   afterBuildTicks: axis => { axis.ticks = ticks.map(value => ({value})); }},
               y: {beginAtZero: true, suggestedMax: (program.seats || 1) + 1, ticks: {precision: 0}}}}}};
}

function dayChart(title, id, usage, field) {
  const {box, canvas} = chartBox(title, id);
  const days = [...new Set(usage.days.map(d => d.day))];
  const at = new Map(usage.days.map(d => [`${d.day}|${d.program}`, d]));
  const datasets = usage.programs.map((p, i) => ({
    label: p.name, backgroundColor: Meter.colour(i),
    data: days.map(day => (at.get(`${day}|${p.name}`) || {})[field] || 0)}));
  return {box, canvas, config: {type: 'bar', data: {labels: days, datasets},
    options: {animation: false, responsive: true, maintainAspectRatio: false, scales: {y: {beginAtZero: true, ticks: {precision: 0}}}}}};
}

// The four tables, made once; each pages through meterd with the period and filters shown.
function usageTable(table, columns, key, options) {
  return Meter.pager(columns, key, q => Meter.get(`/api/usage/table?${query({table})}&${q}`), options);
}
const waited = w => (w.waited === null ? 'not served' : w.waited < 3600 ? `${Math.round(w.waited / 60)} min`
                                                                        : `${Meter.hours(w.waited)} h`);
const tables = {
  days: usageTable('days', [{title: 'day', value: d => d.day, sort: 'day'}, {title: 'program', value: d => d.program, sort: 'program'},
                            {title: 'denials', value: d => d.denials, num: true, sort: 'denials'},
                            {title: 'peak', value: d => d.peak, num: true, sort: 'peak'}],
                   d => `${d.day}|${d.program}`, {empty: 'no day in the period', search: 'search day or program'}),
  waits: usageTable('waits', [{title: 'joined', value: w => Meter.when(w.time), sort: 'time'},
                              {title: 'program', value: w => w.program, sort: 'program'},
                              {title: 'user', value: w => w.user, sort: 'user'},
                              {title: 'waited', value: waited, num: true, sort: 'waited'},
                              {title: 'served', value: w => Meter.when(w.granted)}],
                    w => `${w.time}|${w.program}|${w.user}`, {empty: 'nobody waited', search: 'search program or user',
                                                             sort: 'time', order: 'desc'}),
  users: usageTable('users', [{title: 'program', value: r => r.app, sort: 'app'}, {title: 'user', value: r => r.user, sort: 'user'},
                              {title: 'grants', value: r => r.grants, num: true, sort: 'grants'},
                              {title: 'denials', value: r => r.denials, num: true, sort: 'denials'},
                              {title: 'hours', value: r => Meter.hours(r.seconds), num: true, sort: 'seconds'}],
                    r => `${r.app}|${r.user}`, {empty: 'no use of a metered program', search: 'search program or user'}),
  reported: usageTable('reported', [{title: 'program', value: r => r.app, sort: 'app'}, {title: 'user', value: r => r.user, sort: 'user'},
                                    {title: 'runs', value: r => r.runs, num: true, sort: 'runs'},
                                    {title: 'hours', value: r => Meter.hours(r.seconds), num: true, sort: 'seconds'}],
                       r => `${r.app}|${r.user}`, {empty: 'no program only reported was run', search: 'search program or user'}),
};
const links = {days: csvLink('days'), waits: csvLink('waits'), users: csvLink('users'), reported: csvLink('reported'),
               concurrent: csvLink('concurrent')};
const seatsBox = Meter.el('div', {id: 'seats'});
const daysBox = Meter.el('div', {id: 'days'});

async function show(period, program, user) {
  current = {period, program, user};
  document.body.dataset.loaded = 'no';
  // The tables are asked at once with the charts' data: meterd reads them side by side.
  const tablesLoaded = Promise.all(Object.values(tables).map(t => { t.state.page = 1; return t.refresh(); }));
  tablesLoaded.catch(() => {});  // said below, or by the charts' own failure
  const usage = await Meter.get(`/api/usage?${query({rows: 0})}`);
  for (const c of charts.splice(0)) c.destroy();
  nearScreen.disconnect();
  waiting.clear();
  // Colours stay the programs' own (their order from meterd); the charts go by pressure.
  const made = usage.programs.map((p, i) => ({m: seatChart(p, usage, i), pressure: pressure(p), i}))
    .sort((a, b) => b.pressure.share - a.pressure.share || b.pressure.peak - a.pressure.peak || a.i - b.i).map(x => x.m);
  const perDay = [dayChart('Denials per day', 'denials', usage, 'denials'), dayChart('Peak concurrent seats per day', 'peaks', usage, 'peak')];
  seatsBox.replaceChildren(...(made.length ? made.map(m => m.box) : [Meter.el('p', {}, 'No program is metered.')]));
  daysBox.replaceChildren(...perDay.map(m => m.box));
  drawWhenSeen([...made, ...perDay]);
  for (const [table, a] of Object.entries(links)) a.href = `/api/usage.csv?${query({table})}`;
  await tablesLoaded;
  Meter.state(`${new Date(usage.from * 1000).toLocaleString()} to ${new Date(usage.to * 1000).toLocaleString()}`);
  document.body.dataset.loaded = 'yes';
}

function start() {
  const form = Meter.el('form', {class: 'period'},
    Meter.el('label', {}, 'Period ',
      Meter.el('select', {name: 'period'},
        Meter.el('option', {value: 'day'}, 'last day'), Meter.el('option', {value: 'week'}, 'last week'),
        Meter.el('option', {value: 'month'}, 'last 30 days'), Meter.el('option', {value: 'custom'}, 'from / to'))),
    Meter.el('label', {}, 'from ', Meter.el('input', {type: 'date', name: 'from'})),
    Meter.el('label', {}, 'to ', Meter.el('input', {type: 'date', name: 'to'})),
    Meter.el('label', {}, 'program ', Meter.el('input', {type: 'search', name: 'program', placeholder: 'any'})),
    Meter.el('label', {}, 'user ', Meter.el('input', {type: 'search', name: 'user', placeholder: 'anyone'})),
    Meter.el('button', {type: 'submit'}, 'Show'));
  const params = new URLSearchParams(location.search);
  for (const name of ['period', 'program', 'user']) if (params.get(name)) form[name].value = params.get(name);
  const run = () => show(periodFromForm(form), form.program.value, form.user.value)
    .catch(err => Meter.state(`cannot reach meterd (${err.message})`));
  form.addEventListener('submit', e => { e.preventDefault(); run(); });
  const section = (heading, ...parts) => [Meter.el('h2', {}, heading), ...parts];
  document.getElementById('page').replaceChildren(form, Meter.el('div', {id: 'results'},
    ...section('Seats in use', seatsBox, links.concurrent),
    ...section('Denials and peaks per day', daysBox, tables.days.box, links.days),
    ...section('Waits', tables.waits.box, links.waits),
    ...section('Metered programs per user', tables.users.box, links.users),
    ...section('Programs only reported, per user', tables.reported.box, links.reported)));
  run();
}

start();
