// The Agents page: registered agents, a page at a time from meterd (searched and sorted there),
// where each calls from, when it was last heard and the instance serving it.
'use strict';

const summary = Meter.el('p', {class: 'summary'});
const pager = Meter.pager([
  {title: 'user', value: a => a.user, sort: 'user'},
  {title: 'workstation', value: a => a.address, sort: 'address'},
  {title: 'last seen', value: a => Meter.when(a.last_seen), sort: 'last_seen'},
  {title: 'registered', value: a => Meter.when(a.registered), sort: 'registered'},
  {title: 'instance', value: a => a.instance || '-', cls: 'instance', sort: 'instance'},
  {title: 'numbers', value: a => `${a.registration}/${a.agent}`},
  {title: 'notifications to', value: a => a.notify || '-'},
], a => `${a.registration}/${a.agent}`, async query => {
  const answer = await Meter.get(`/api/agents?${query}`);
  summary.textContent = `${answer.agents} registered agent(s). Last seen is stored every 15 s or so.`;
  return answer;
}, {empty: 'No agent matches.', search: 'search user, workstation or instance'});
document.getElementById('page').replaceChildren(summary, pager.box);

Meter.every(5000, async () => {
  await pager.refresh();
  document.body.dataset.loaded = 'yes';
});
