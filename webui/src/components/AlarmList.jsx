// Above the charts: the alarms active now, the longest active first, each with its module, channel,
// rule and the time it fired (in the computer's zone), and "module gone" while its module is away.
// Nothing shows while no alarm is active.
import React from 'react';
import { useSelector } from 'react-redux';
import Paper from '@material-ui/core/Paper';
import { makeStyles } from '@material-ui/core/styles';
import { activeAlarms } from '../redux/selectors';
import { alarmLabel } from '../labels';
import { dateTimeText } from '../time';
import { ALARM, ALARM_TEXT } from '../theme';

const useStyles = makeStyles((theme) => ({
  box: { margin: '0 10px 8px', padding: '6px 12px', borderLeft: `4px solid ${ALARM}` },
  head: { margin: 0, fontSize: 15, fontWeight: 'bold', color: ALARM_TEXT },
  list: { listStyle: 'none', margin: '4px 0 0', padding: 0, maxHeight: 168, overflowY: 'auto' },
  item: { display: 'flex', flexWrap: 'wrap', alignItems: 'baseline', columnGap: 12, padding: '2px 0', fontSize: 14 },
  where: { fontWeight: 'bold', minWidth: 0, overflowWrap: 'anywhere' },
  rule: { fontFamily: 'monospace', overflowWrap: 'anywhere' },
  since: { color: theme.palette.text.secondary, whiteSpace: 'nowrap' },
  gone: { color: ALARM_TEXT, fontStyle: 'italic', whiteSpace: 'nowrap' },
}));

const who = (a) => `${a.module ? `${a.module} ` : ''}[${a.serial}] ${a.name}`;

export default function AlarmList() {
  const classes = useStyles();
  const list = useSelector(activeAlarms);
  if (list.length === 0) return null;
  return (
    <Paper elevation={1} square className={classes.box} component="section" aria-labelledby="active-alarms-head" data-alarm-list="">
      <h2 className={classes.head} id="active-alarms-head">
        {list.length === 1 ? '1 active alarm' : `${list.length} active alarms`}
      </h2>
      <ul className={classes.list} aria-label="Active alarms">
        {list.map((a) => {
          const since = a.since !== null ? dateTimeText(a.since) : '';
          return (
            <li key={a.key} className={classes.item} aria-label={alarmLabel(a.module, a.serial, a.name, a.rule, since, a.gone)} data-alarm-item={a.trace} data-rule={a.rule}>
              <span className={classes.where}>{who(a)}</span>
              <span className={classes.rule}>{a.rule}</span>
              {since && (
                <span className={classes.since} title={a.sinceText}>
                  since {since}
                </span>
              )}
              {a.gone && <span className={classes.gone}>module gone</span>}
            </li>
          );
        })}
      </ul>
    </Paper>
  );
}
