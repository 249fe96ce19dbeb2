// The Usage page: for a period, seats in use over time against each program's licence count,
// denials and peak per day, and use per user; every table also as CSV. Charts are Chart.js's.
'use strict';

const kColors = ['#3b7dd8', '#d8663b', '#3bb07a', '#9b59b6', '#c0392b', '#16a085', '#7f8c8d', '#f1c40f'];
const charts = [];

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

function query(period, extra) {
  const offset = -new Date().getTimezoneOffset() * 60;
  return `from=${period.from}&to=${period.to}&utc_offset=${offset}${extra || ''}`;
}

function csvLink(period, table) {
  return Meter.el('a', {class: 'csv', href: `/api/usage.csv?${query(period, `&table=${table}`)}`, download: `meterd-${table}.csv`}, 'CSV');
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
  const datasets = [{label: 'in use', data: points, stepped: true, borderColor: kColors[index % kColors.length],
                     backgroundColor: 'rgba(59,125,216,0.15)', fill: true, pointRadius: 0}];
  if (program.seats !== null) {
    datasets.push({label: 'licence', data: [{x: usage.from, y: program.seats}, {x: usage.to, y: program.seats}],
                   borderColor: '#c94040', borderDash: [6, 4], pointRadius: 0, fill: false});
  }
  return {box, canvas, config: {type: 'line', data: {datasets},
    options: {animation: false, responsive: true, maintainAspectRatio: false, parsing: true,
      scales: {x: {type: 'linear', min: usage.from, max: usage.to, ticks: {callback: timeTick(usage.to - usage.from)}},
               y: {beginAtZero: true, suggestedMax: (program.seats || 1) + 1, ticks: {precision: 0}}}}}};
}

function dayChart(title, id, usage, field) {
  const {box, canvas} = chartBox(title, id);
  const days = [...new Set(usage.days.map(d => d.day))];
  const datasets = usage.programs.map((p, i) => ({
    label: p.name, backgroundColor: kColors[i % kColors.length],
    data: days.map(day => (usage.days.find(d => d.day === day && d.program === p.name) || {})[field] || 0)}));
  return {box, canvas, config: {type: 'bar', data: {labels: days, datasets},
    options: {animation: false, responsive: true, maintainAspectRatio: false, scales: {y: {beginAtZero: true, ticks: {precision: 0}}}}}};
}

async function show(period) {
  const usage = await Meter.get(`/api/usage?${query(period)}`);
  for (const c of charts.splice(0)) c.destroy();
  const made = [];
  usage.programs.forEach((p, i) => made.push(seatChart(p, usage, i)));
  made.push(dayChart('Denials per day', 'denials', usage, 'denials'));
  made.push(dayChart('Peak concurrent seats per day', 'peaks', usage, 'peak'));

  const users = usage.rows.filter(r => !r.report_only);
  const reported = usage.rows.filter(r => r.report_only);
  const section = document.getElementById('results');
  section.replaceChildren(
    Meter.el('h2', {}, 'Seats in use'),
    ...made.slice(0, usage.programs.length).map(m => m.box),
    usage.programs.length ? csvLink(period, 'concurrent') : Meter.el('p', {}, 'No program is metered.'),
    Meter.el('h2', {}, 'Denials and peaks per day'),
    ...made.slice(usage.programs.length).map(m => m.box),
    Meter.table([{title: 'day', value: d => d.day}, {title: 'program', value: d => d.program},
                 {title: 'denials', value: d => d.denials, num: true}, {title: 'peak', value: d => d.peak, num: true}],
                usage.days.filter(d => d.denials || d.peak)),
    csvLink(period, 'days'),
    Meter.el('h2', {}, 'Metered programs per user'),
    Meter.table([{title: 'program', value: r => r.app}, {title: 'user', value: r => r.user},
                 {title: 'grants', value: r => r.grants, num: true}, {title: 'denials', value: r => r.denials, num: true},
                 {title: 'hours', value: r => Meter.hours(r.seconds), num: true}], users),
    csvLink(period, 'users'),
    Meter.el('h2', {}, 'Programs only reported, per user'),
    Meter.table([{title: 'program', value: r => r.app}, {title: 'user', value: r => r.user},
                 {title: 'runs', value: r => r.runs, num: true}, {title: 'hours', value: r => Meter.hours(r.seconds), num: true}],
                reported),
    csvLink(period, 'reported'));
  for (const m of made) charts.push(new Chart(m.canvas, m.config));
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
    Meter.el('button', {type: 'submit'}, 'Show'));
  const params = new URLSearchParams(location.search);
  if (params.get('period')) form.period.value = params.get('period');
  form.addEventListener('submit', e => {
    e.preventDefault();
    show(periodFromForm(form)).catch(err => Meter.state(`cannot reach meterd (${err.message})`));
  });
  document.getElementById('page').replaceChildren(form, Meter.el('div', {id: 'results'}));
  show(periodFromForm(form)).catch(err => Meter.state(`cannot reach meterd (${err.message})`));
}

start();
