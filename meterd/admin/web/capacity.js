// The Capacity page: per program over a period, licences against the seat count that would
// have covered demand in working hours, time at the limit, true refusals and waits; sortable,
// with each program's hourly peak against its licence line, and the table as CSV.
'use strict';

const charts = [];
let report = null;
let order = {key: 'name', descending: false};

function duration(seconds) {
  if (seconds === null) return '-';
  if (seconds < 60) return `${seconds} s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
  return `${Math.floor(seconds / 3600)} h ${Math.floor(seconds / 60) % 60} min`;
}

const count = v => (v === null ? '-' : v);

// Each column sorts by its own value; a missing count sorts below every number.
const kColumns = [
  {key: 'name', title: 'program', value: p => p.name, sort: p => p.name},
  {key: 'licences', title: 'licences', value: p => count(p.licences), sort: p => p.licences ?? -1, num: true},
  {key: 'recommended', title: 'recommended', value: p => count(p.recommended), sort: p => p.recommended ?? -1, num: true},
  {key: 'peak', title: 'peak', value: p => p.peak, sort: p => p.peak, num: true},
  {key: 'never_used', title: 'never used', value: p => count(p.never_used), sort: p => p.never_used ?? -1, num: true},
  {key: 'hours_at_limit', title: 'hours at limit', value: p => `${p.hours_at_limit} (${Math.round(p.share_at_limit * 100)}%)`,
   sort: p => p.hours_at_limit, num: true},
  {key: 'true_refusals', title: 'true refusals', value: p => `${p.true_refusals} of ${p.refusals}`, sort: p => p.true_refusals, num: true},
  {key: 'served', title: 'waits served', value: p => `${p.served} of ${p.joined}`, sort: p => p.joined, num: true},
  {key: 'median_wait', title: 'median wait', value: p => duration(p.median_wait), sort: p => p.median_wait ?? -1, num: true},
  {key: 'p90_wait', title: '90% wait', value: p => duration(p.p90_wait), sort: p => p.p90_wait ?? -1, num: true},
];

function sorted(programs) {
  const column = kColumns.find(c => c.key === order.key);
  const sign = order.descending ? -1 : 1;
  return [...programs].sort((a, b) => {
    const x = column.sort(a), y = column.sort(b);
    return sign * (x < y ? -1 : x > y ? 1 : a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  });
}

function table(programs) {
  if (!programs.length) return Meter.el('p', {class: 'empty'}, 'No program is metered.');
  const head = Meter.el('tr', {}, ...kColumns.map(c => {
    const th = Meter.el('th', {class: 'sortable', 'data-key': c.key}, c.title);
    if (c.key === order.key) th.setAttribute('aria-sort', order.descending ? 'descending' : 'ascending');
    th.addEventListener('click', () => {
      // A count is most telling largest first; a name in alphabetical order.
      order = {key: c.key, descending: c.key === order.key ? !order.descending : Boolean(c.num)};
      draw();
    });
    return th;
  }));
  const rows = sorted(programs).map(p => Meter.el('tr', {'data-program': p.name},
    ...kColumns.map(c => Meter.el('td', c.num ? {class: 'num'} : {}, c.value(p)))));
  return Meter.el('table', {id: 'capacity'}, Meter.el('thead', {}, head), Meter.el('tbody', {}, ...rows));
}

function hourTick(span) {
  return value => {
    const d = new Date(value * 1000);
    return span > 2 * 86400 ? d.toLocaleDateString() : d.toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'});
  };
}

function chart(program, index) {
  const canvas = Meter.el('canvas', {id: `hourly-${index}`});
  const box = Meter.el('div', {class: 'chart small', 'data-program': program.name},
    Meter.el('h3', {}, program.name), Meter.el('div', {class: 'frame'}, canvas));
  const {start, step} = report.chart;
  const end = start + program.hourly_peak.length * step;
  const datasets = [{label: 'hourly peak', data: program.hourly_peak.map((y, i) => ({x: start + i * step, y})),
                     stepped: true, borderColor: '#3b7dd8', backgroundColor: 'rgba(59,125,216,0.15)', fill: true, pointRadius: 0}];
  if (program.hourly) {
    // Demand: those in use and those refused or waiting at the same moment; above the peak
    // only when somebody was turned away or waited.
    datasets.push({label: 'demand', data: program.hourly.demand.map((y, i) => ({x: start + i * step, y})),
                   stepped: true, borderColor: '#e08a1e', pointRadius: 0, fill: false});
  }
  if (program.licence_steps.length) {
    // The count in force over the period: it steps where an administrator changed it.
    const steps = program.licence_steps.map(([x, y]) => ({x: Math.max(x, start), y}));
    steps.push({x: end, y: steps[steps.length - 1].y});
    datasets.push({label: 'licences', data: steps, stepped: true,
                   borderColor: '#c94040', borderDash: [6, 4], pointRadius: 0, fill: false});
  }
  const config = {type: 'line', data: {datasets},
    options: {animation: false, responsive: true, maintainAspectRatio: false,
      plugins: {legend: {display: false}},
      scales: {x: {type: 'linear', min: start, max: end, ticks: {callback: hourTick(end - start), maxTicksLimit: 6}},
               y: {beginAtZero: true, suggestedMax: Math.max(program.licences || 0, ...program.licence_steps.map(s => s[1]), program.peak_demand) + 1, ticks: {precision: 0}}}}};
  return {box, canvas, config};
}

function draw() {
  for (const c of charts.splice(0)) c.destroy();
  const programs = sorted(report.programs);
  const made = programs.map(chart);
  const days = report.work_days.join(',');
  const [startHour, endHour] = report.work_hours;
  document.getElementById('results').replaceChildren(
    Meter.el('p', {class: 'counts'},
      `${report.working_hours} working hours (days ${days}, ${startHour}:00-${endHour}:00, ${report.time_zone}); ` +
      `recommended covers demand in ${Math.round(report.share * 1000) / 10}% of them.`),
    table(report.programs),
    Meter.el('a', {class: 'csv', href: `/api/capacity.csv?${report.query}`, download: 'meterd-capacity.csv'}, 'CSV'),
    Meter.el('h2', {}, 'Hourly peak against the licences'),
    Meter.el('div', {class: 'charts'}, ...made.map(m => m.box)));
  for (const m of made) charts.push(new Chart(m.canvas, m.config));
}

function queryFromForm(form) {
  const now = Math.floor(Date.now() / 1000);
  const params = new URLSearchParams();
  if (form.period.value === 'custom' && form.from.value && form.to.value) {
    params.set('from', Math.floor(new Date(`${form.from.value}T00:00`).getTime() / 1000));
    params.set('to', Math.floor(new Date(`${form.to.value}T00:00`).getTime() / 1000) + 86400);
  } else {
    params.set('days', form.period.value === 'custom' ? '30' : form.period.value);
    params.set('to', now);
  }
  params.set('work_days', form.work_days.value);
  params.set('work_hours', form.work_hours.value);
  params.set('share', form.share.value);
  return params.toString();
}

async function show(query) {
  const answer = await fetch(`/api/capacity?${query}&hourly=1`, {cache: 'no-store', credentials: 'same-origin'});
  const body = await answer.json();
  if (!answer.ok) throw new Error(body.error || answer.status);
  report = body;
  report.query = query;
  draw();
  Meter.state(`${Meter.when(report.from)} to ${Meter.when(report.to)}`);
  document.body.dataset.loaded = 'yes';
}

function start() {
  const params = new URLSearchParams(location.search);
  const form = Meter.el('form', {class: 'period'},
    Meter.el('label', {}, 'Period ',
      Meter.el('select', {name: 'period'},
        Meter.el('option', {value: '7'}, 'last 7 days'), Meter.el('option', {value: '30'}, 'last 30 days'),
        Meter.el('option', {value: '90'}, 'last 90 days'), Meter.el('option', {value: 'custom'}, 'from / to'))),
    Meter.el('label', {}, 'from ', Meter.el('input', {type: 'date', name: 'from'})),
    Meter.el('label', {}, 'to ', Meter.el('input', {type: 'date', name: 'to'})),
    Meter.el('label', {title: 'Monday 1 to Sunday 7'}, 'working days ', Meter.el('input', {name: 'work_days', size: 6})),
    Meter.el('label', {title: "in the service's time zone"}, 'hours ', Meter.el('input', {name: 'work_hours', size: 6})),
    Meter.el('label', {}, 'covering ', Meter.el('input', {name: 'share', size: 4}), '%'),
    Meter.el('button', {type: 'submit'}, 'Show'));
  form.period.value = ['7', '30', '90'].includes(params.get('days')) ? params.get('days') : '30';
  form.work_days.value = params.get('work_days') || '1-5';
  form.work_hours.value = params.get('work_hours') || '8-18';
  form.share.value = params.get('share') || '95';
  const run = query => show(query).catch(err => Meter.state(`cannot show the report (${err.message})`));
  form.addEventListener('submit', e => {
    e.preventDefault();
    run(queryFromForm(form));
  });
  document.getElementById('page').replaceChildren(form, Meter.el('div', {id: 'results'}));
  // A link may name its own period (from, to) beside the form's choices.
  run(params.get('from') && params.get('to') ? params.toString() : queryFromForm(form));
}

start();
