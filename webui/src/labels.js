// Accessible names of the page's controls, in one place: they name module and channel, so that a
// screen reader (and a test) tells one control from the next.
const who = (module, serial) => (module ? `${module} [${serial}]` : `[${serial}]`);

export const deviceBoxLabel = (module, serial) => `plot ${who(module, serial)}`;
export const channelBoxLabel = (module, serial, channel) => `plot ${channel} of ${who(module, serial)}`;
export const removeModuleLabel = (module, serial) => `Remove ${who(module, serial)} from the page`;
// A chart's title: its channels with their modules.
export const traceLabel = (module, serial, channel) => `${who(module, serial)} ${channel}`;
export const csvLabel = (title) => `Download CSV of ${title}`;
export const addLabel = (title) => `Add a channel to ${title}`;
export const removeChartLabel = (title) => `Remove the chart ${title}`;
export const removeTraceLabel = (trace, title) => `Take ${trace} off the chart ${title}`;
// An active alarm, in the list at the top of the page and on a channel's row.
export const alarmLabel = (module, serial, channel, rule, since, gone) =>
  `Alarm: ${who(module, serial)} ${channel}, rule ${rule}${since ? `, active since ${since}` : ''}${gone ? ', module gone' : ''}`;
export const channelAlarmLabel = (module, serial, channel, rules, gone) =>
  `Alarm on ${channel} of ${who(module, serial)}${gone ? ', module gone' : ''}: ${rules.split('\n').join('; ')}`;
