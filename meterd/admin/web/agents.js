// The Agents page: every registered agent, where it calls from and when it was last heard.
'use strict';

Meter.every(5000, async () => {
  const agents = await Meter.get('/api/agents');
  document.getElementById('page').replaceChildren(
    Meter.el('p', {}, `${agents.length} registered agent(s). Last seen is stored every 15 s or so.`),
    Meter.table([
      {title: 'user', value: a => a.user},
      {title: 'workstation', value: a => a.address},
      {title: 'last seen', value: a => Meter.when(a.last_seen)},
      {title: 'registered', value: a => Meter.when(a.registered)},
      {title: 'instance', value: a => `${a.registration}/${a.agent}`},
      {title: 'notifications to', value: a => a.notify || '-'},
    ], agents, 'No agent is registered.'));
});
