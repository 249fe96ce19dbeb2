// Shared by the meterd pages: the JSON API, and elements built from text only (agents' names
// are never read as HTML).
'use strict';

const Meter = {
  async get(path) {
    const response = await fetch(path, {cache: 'no-store', credentials: 'same-origin'});
    if (!response.ok) throw new Error(`${path}: ${response.status}`);
    return response.json();
  },
  el(tag, attributes, ...children) {
    const e = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) {
      if (key === 'class') e.className = value;
      else e.setAttribute(key, value);
    }
    for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return e;
  },
  when(t) { return t ? new Date(t * 1000).toLocaleString() : '-'; },
  hours(seconds) { return (seconds / 3600).toFixed(1); },
  // columns: [{title, value(row), num}]
  table(columns, rows, empty) {
    if (!rows.length) return Meter.el('p', {class: 'empty'}, empty || 'none');
    const head = Meter.el('tr', {}, ...columns.map(c => Meter.el('th', {}, c.title)));
    const body = rows.map(r => Meter.el('tr', {}, ...columns.map(c => Meter.el('td', c.num ? {class: 'num'} : {}, c.value(r)))));
    return Meter.el('table', {}, Meter.el('thead', {}, head), Meter.el('tbody', {}, ...body));
  },
  state(text) { document.getElementById('state').textContent = text; },
  // Polls `load` every `ms`, never two at once.
  every(ms, load) {
    const run = async () => {
      try {
        await load();
        Meter.state(`updated ${new Date().toLocaleTimeString()}`);
      } catch (e) {
        Meter.state(`cannot reach meterd (${e.message})`);
      }
      setTimeout(run, ms);
    };
    run();
  },
};
