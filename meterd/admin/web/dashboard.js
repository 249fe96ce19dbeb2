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
  // A colour of its own for the i-th of any number of series: hues a golden angle apart never
  // repeat, and two neighbours are always far apart; lightness alternates for more contrast.
  colour(i, alpha) {
    const hue = Math.round((i * 137.508 + 210) % 360);
    return `hsla(${hue}, 65%, ${i % 2 ? 38 : 50}%, ${alpha === undefined ? 1 : alpha})`;
  },
  // columns: [{title, value(row), num}]
  table(columns, rows, empty) {
    if (!rows.length) return Meter.el('p', {class: 'empty'}, empty || 'none');
    const head = Meter.el('tr', {}, ...columns.map(c => Meter.el('th', {}, c.title)));
    const body = rows.map(r => Meter.el('tr', {}, ...columns.map(c => Meter.el('td', c.num ? {class: 'num'} : {}, c.value(r)))));
    return Meter.el('table', {}, Meter.el('thead', {}, head), Meter.el('tbody', {}, ...body));
  },
  // A table kept between polls: each row is made once per key and moved, not remade; only the
  // cells whose text changed are written. columns: [{title, value(row), num, cls, sort}];
  // a column with `sort` has a header that asks `onSort(sort)`.
  liveTable(columns, key, empty, onSort) {
    const head = Meter.el('tr', {}, ...columns.map(c => {
      const th = Meter.el('th', c.sort ? {'data-sort': c.sort, class: 'sortable'} : {}, c.title);
      if (c.sort && onSort) th.addEventListener('click', () => onSort(c.sort));
      return th;
    }));
    const body = Meter.el('tbody');
    const table = Meter.el('table', {}, Meter.el('thead', {}, head), body);
    const none = Meter.el('p', {class: 'empty'}, empty || 'none');
    const rows = new Map();
    return {
      box: Meter.el('div', {class: 'live'}, table, none),
      head,
      update(list) {
        const seen = new Set();
        list.forEach((item, i) => {
          const k = key(item);
          seen.add(k);
          let tr = rows.get(k);
          if (!tr) {
            tr = Meter.el('tr', {'data-key': k}, ...columns.map(c => Meter.el('td', {class: [c.num ? 'num' : '', c.cls || ''].join(' ').trim()})));
            rows.set(k, tr);
          }
          columns.forEach((c, j) => {
            const text = String(c.value(item));
            const td = tr.children[j];
            if (td.textContent !== text) td.textContent = text;
          });
          if (body.children[i] !== tr) body.insertBefore(tr, body.children[i] || null);
        });
        for (const [k, tr] of rows) {
          if (!seen.has(k)) {
            tr.remove();
            rows.delete(k);
          }
        }
        table.hidden = !list.length;
        none.hidden = !!list.length;
      },
    };
  },
  // A long table paged, searched and sorted by meterd: `load(query)` answers {total, page, size,
  // rows} for a query of page, size, search, sort and order. refresh() loads the page shown again.
  pager(columns, key, load, options) {
    const o = Object.assign({size: 100, empty: 'none', search: 'search'}, options || {});
    const state = {page: 1, search: '', sort: o.sort || '', order: o.order || 'asc', total: 0};
    const search = Meter.el('input', {type: 'search', class: 'search', placeholder: o.search, 'aria-label': o.search});
    const prev = Meter.el('button', {type: 'button', class: 'prev'}, '\u2039 previous');
    const next = Meter.el('button', {type: 'button', class: 'next'}, 'next \u203a');
    const count = Meter.el('span', {class: 'count'});
    let table = null;
    const box = Meter.el('div', {class: 'pager'}, Meter.el('div', {class: 'controls'}, search, prev, count, next));
    const query = () => new URLSearchParams({page: state.page, size: o.size, search: state.search,
                                             ...(state.sort ? {sort: state.sort, order: state.order} : {})}).toString();
    const marks = () => {
      for (const th of table.head.children) {
        th.classList.toggle('asc', th.dataset.sort === state.sort && state.order === 'asc');
        th.classList.toggle('desc', th.dataset.sort === state.sort && state.order === 'desc');
      }
    };
    let running = null;
    const refresh = async () => {
      const answer = await load(query());
      state.total = answer.total;
      const pages = Math.max(1, Math.ceil(answer.total / o.size));
      if (state.page > pages) {  // the table shrank under the page shown
        state.page = pages;
        return refresh();
      }
      const first = answer.total ? (state.page - 1) * o.size + 1 : 0;
      count.textContent = `${first}\u2013${first + answer.rows.length - (answer.total ? 1 : 0)} of ${answer.total}`;
      prev.disabled = state.page <= 1;
      next.disabled = state.page >= pages;
      table.update(answer.rows);
      marks();
      return answer;
    };
    const again = () => { running = refresh().catch(e => Meter.state(`cannot reach meterd (${e.message})`)); return running; };
    table = Meter.liveTable(columns, key, o.empty, sort => {
      state.order = state.sort === sort && state.order === 'asc' ? 'desc' : 'asc';
      state.sort = sort;
      state.page = 1;
      again();
    });
    box.append(table.box);
    let typing = null;
    search.addEventListener('input', () => {
      clearTimeout(typing);
      typing = setTimeout(() => { state.search = search.value; state.page = 1; again(); }, 250);
    });
    prev.addEventListener('click', () => { if (state.page > 1) { state.page--; again(); } });
    next.addEventListener('click', () => { state.page++; again(); });
    return {box, refresh, state};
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
