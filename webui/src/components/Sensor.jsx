// One device card: the device's plot flag, name, serial and port, and one row per channel with its
// own plot flag and latest value. A module that is gone keeps its card, marked, with a button that
// removes it and its traces from the page.
import React from 'react';
import { shallowEqual, useDispatch, useSelector } from 'react-redux';
import Checkbox from '@material-ui/core/Checkbox';
import Paper from '@material-ui/core/Paper';
import { makeStyles } from '@material-ui/core/styles';
import { forgetModule, plotChannel, plotSensor } from '../redux/actions';
import { valueKey } from '../redux/deviceReducer';
import { channelAlarm, channelAlarmRules, channelOn, deviceOn, moduleAlarm, moduleOf, onChart } from '../redux/selectors';
import { NO_VALUE, formatValue } from '../format';
import { channelAlarmLabel, channelBoxLabel, deviceBoxLabel, removeModuleLabel } from '../labels';
import { ACCENT_TEXT, ALARM, ALARM_BACKGROUND, ALARM_TEXT } from '../theme';

// Names take at most two lines and end in an ellipsis, wrapped between words (a word breaks only
// when it is longer than the whole line); addresses one line; the whole text shows on hover. The
// serial number and the values never shrink: a value too wide for the row goes to a line of its
// own below the name.
const ellipsis = { minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' };
const twoLines = {
  minWidth: 0,
  overflow: 'hidden',
  display: '-webkit-box',
  WebkitBoxOrient: 'vertical',
  WebkitLineClamp: 2,
  overflowWrap: 'break-word',
  wordBreak: 'normal',
};

const STATUS_TEXT = { unplugged: 'Unplugged', absent: 'Not connected' };

const useStyles = makeStyles((theme) => ({
  card: { margin: 10, padding: 10, backgroundColor: '#ffffff' },
  away: { backgroundColor: '#f5f5f5' },
  // A card with a channel in alarm has a red frame, seen at a glance in a long drawer.
  cardAlarm: { boxShadow: `0 0 0 2px ${ALARM}` },
  title: { display: 'flex', alignItems: 'center', color: ACCENT_TEXT, fontSize: 'large' },
  titleBox: { color: ACCENT_TEXT, padding: 4 },
  name: { ...twoLines, flex: 1, fontWeight: 'bold', marginLeft: 5 },
  serial: { flex: 'none', marginLeft: 4 },
  property: { display: 'flex', alignItems: 'center', fontSize: 'medium', marginTop: 5 },
  propertyName: { flex: 'none', marginRight: 8 },
  address: { ...ellipsis, flex: 1, textAlign: 'right' },
  status: { flex: 1, fontStyle: 'italic', color: theme.palette.text.secondary },
  remove: {
    flex: 'none',
    font: 'inherit',
    fontSize: 13,
    color: theme.palette.primary.main,
    background: 'none',
    border: `1px solid ${theme.palette.primary.main}`,
    borderRadius: 3,
    padding: '1px 6px',
    cursor: 'pointer',
  },
  channel: {
    display: 'flex',
    flexWrap: 'wrap',
    alignItems: 'center',
    border: '1px solid #EEEEEE',
    padding: 5,
    marginTop: 5,
    // A module may have 255 channels: the browser skips the rows out of the drawer's view, keeping
    // the height each had when last shown.
    contentVisibility: 'auto',
    containIntrinsicSize: 'auto 40px',
  },
  channelLabel: { display: 'flex', alignItems: 'center', flex: '1 1 7em', minWidth: 0, cursor: 'pointer' },
  channelBox: { padding: 2, marginRight: 4 },
  channelName: { ...twoLines, flex: 1 },
  value: { flex: 'none', marginLeft: 'auto', paddingLeft: 8, whiteSpace: 'nowrap' },
  // A channel with an active alarm: a red bar at its left, a tinted row and the word on its own
  // line under the name.
  channelAlarm: { borderLeft: `4px solid ${ALARM}`, backgroundColor: ALARM_BACKGROUND },
  alarm: { flex: '1 0 100%', color: ALARM_TEXT, fontSize: 13, fontWeight: 'bold', paddingLeft: 4 },
  // Shown while the link to the program is lost, or of a module that is gone: the last value
  // received, not a current one.
  stale: { color: theme.palette.text.disabled },
  invalid: { color: theme.palette.error.dark, fontStyle: 'italic' },
}));

// What a channel's row shows from the store: { plot, value, alarm, rules }.
function rowState(state, serial, channel) {
  const trace = `${serial}-${channel}`;
  const alarm = channelAlarm(state, trace);
  return {
    plot: channelOn(state, serial, channel) && onChart(state, trace),
    value: state[valueKey(serial, channel)],
    alarm,
    rules: alarm ? channelAlarmRules(state, trace) : '',
  };
}

// A card asks the store once for all its rows (a module may have 255 channels, and the store changes
// with every reading of every module); a row re-renders only when what it shows changed.
const sameRows = (a, b) => a.length === b.length && a.every((row, i) => shallowEqual(row, b[i]));
// Every device list carries the channels as new objects: a row compares its channel by content.
const sameRowProps = (a, b) => shallowEqual({ ...a, cha: null }, { ...b, cha: null }) && shallowEqual(a.cha, b.cha);

const ChannelRow = React.memo(function ChannelRow({ serial, channel, cha, module, devicePlot, status, lost: linkLost, plot, value, alarm, rules }) {
  const classes = useStyles();
  const dispatch = useDispatch();
  const lost = linkLost || status !== 'connected';
  const text = status === 'absent' ? '' : formatValue(cha.Fmt, cha.Unit, value);
  const valueClass = [classes.value, text === NO_VALUE && classes.invalid, lost && classes.stale].filter(Boolean).join(' ');
  let hover;
  if (text === NO_VALUE) hover = 'The device reported no valid number for this channel (NaN or infinite)';
  if (lost) hover = status === 'connected' ? 'Last value received before the connection was lost' : 'Last value received before the module went';
  return (
    <div className={alarm ? `${classes.channel} ${classes.channelAlarm}` : classes.channel} data-channel={channel} data-alarm={alarm || undefined}>
      <label className={classes.channelLabel}>
        <Checkbox
          className={classes.channelBox}
          size="small"
          color="primary"
          checked={Boolean(plot)}
          disabled={!devicePlot}
          inputProps={{ 'aria-label': channelBoxLabel(module, serial, cha.Name) }}
          onChange={() => dispatch(plotChannel(serial, channel, !plot))}
        />
        <span className={classes.channelName} title={cha.Name}>
          {cha.Name}
        </span>
      </label>
      <span className={valueClass} data-value="" data-stale={lost ? '' : undefined} title={hover}>
        {text}
      </span>
      {alarm && (
        <span className={classes.alarm} role="status" aria-label={channelAlarmLabel(module, serial, cha.Name, rules, alarm === 'gone')} title={rules} data-alarm-mark="">
          {alarm === 'gone' ? 'Alarm · module gone' : 'Alarm'}
        </span>
      )}
    </div>
  );
}, sameRowProps);

export default function Sensor({ serial }) {
  const classes = useStyles();
  const dispatch = useDispatch();
  const module = useSelector((state) => moduleOf(state, serial), shallowEqual);
  const plot = useSelector((state) => deviceOn(state, serial));
  const removable = useSelector((state) => Boolean(state.gone[serial] || state.arrangement.known[serial]));
  const recorded = useSelector((state) => Boolean(state.history.modules[serial]));
  const alarm = useSelector((state) => moduleAlarm(state, serial));
  const lost = useSelector((state) => state.link === 'lost');
  const channels = module?.info?.Channels || {};
  const numbers = Object.keys(channels);
  const rows = useSelector((state) => numbers.map((channel) => rowState(state, serial, channel)), sameRows);
  if (!module) return null;
  const { info: device, status } = module;
  const away = status !== 'connected';
  return (
    <Paper
      elevation={3}
      className={[classes.card, away && classes.away, alarm && classes.cardAlarm].filter(Boolean).join(' ')}
      data-card={serial}
      data-status={status}
      data-alarm={alarm ? '' : undefined}
    >
      <div className={classes.title}>
        <Checkbox
          className={classes.titleBox}
          color="default"
          checked={Boolean(plot)}
          inputProps={{ 'aria-label': deviceBoxLabel(device.Name, serial) }}
          onChange={() => dispatch(plotSensor(serial, !plot))}
        />
        <span className={classes.name} title={device.Name}>
          {device.Name}
        </span>
        <span className={classes.serial}>{serial}</span>
      </div>
      <div className={classes.property}>
        {away ? (
          <>
            <span className={classes.status} data-away="">
              {status === 'absent' && recorded ? 'Recorded, not connected' : STATUS_TEXT[status]}
            </span>
            {removable && (
              <button type="button" className={classes.remove} aria-label={removeModuleLabel(device.Name, serial)} onClick={() => dispatch(forgetModule(serial))}>
                Remove
              </button>
            )}
          </>
        ) : (
          <>
            <span className={classes.propertyName}>Port</span>
            <span className={classes.address} title={device.Address}>
              {device.Address}
            </span>
          </>
        )}
      </div>
      {numbers.map((channel, i) => (
        <ChannelRow key={channel} serial={serial} channel={channel} cha={channels[channel]} module={device.Name} devicePlot={plot} status={status} lost={lost} {...rows[i]} />
      ))}
    </Paper>
  );
}
