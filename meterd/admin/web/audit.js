// The Audit page: every change an administrator made to programs, seats and rules (through
// meterctl or the rules file), newest first, a page at a time from meterd (searched and sorted
// there), with who made it and what stood before and after.
'use strict';

const summary = Meter.el('p', {class: 'summary'});
const who = r => (r.uid === null ? r.who : `${r.who} (uid ${r.uid})`);
const pager = Meter.pager([
  {title: 'time', value: r => Meter.when(r.time), sort: 'time'},
  {title: 'who', value: who, sort: 'who'},
  {title: 'what', value: r => r.what, sort: 'what'},
  {title: 'before', value: r => r.before || '-', cls: 'change'},
  {title: 'after', value: r => r.after || '-', cls: 'change'},
  {title: 'instance', value: r => r.instance || '-', cls: 'instance'},
], r => String(r.id), async query => {
  const answer = await Meter.get(`/api/audit?${query}`);
  summary.textContent = `${answer.total} change(s) recorded, newest first.`;
  return answer;
}, {size: 50, empty: 'No change recorded.', search: 'search who, what, before or after'});
pager.box.id = 'audit';
document.getElementById('page').replaceChildren(summary, pager.box);

Meter.every(5000, async () => {
  await pager.refresh();
  document.body.dataset.loaded = 'yes';
});
