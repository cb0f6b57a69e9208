// One device card: the device's plot flag, name, serial and port, and one row per channel with its
// own plot flag and latest value.
import React from 'react';
import { useDispatch, useSelector } from 'react-redux';
import Checkbox from '@material-ui/core/Checkbox';
import Paper from '@material-ui/core/Paper';
import { makeStyles } from '@material-ui/core/styles';
import { plotChannel, plotSensor } from '../redux/actions';
import { channelOf, valueKey } from '../redux/deviceReducer';
import { NO_VALUE, formatValue } from '../format';
import { ACCENT } from '../theme';

// Names of any length take at most two lines and end in an ellipsis, addresses one line; the whole
// text shows on hover. The serial number and the values never shrink.
const ellipsis = { minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' };
const twoLines = {
  minWidth: 0,
  overflow: 'hidden',
  display: '-webkit-box',
  WebkitBoxOrient: 'vertical',
  WebkitLineClamp: 2,
  overflowWrap: 'anywhere',
};

const useStyles = makeStyles((theme) => ({
  card: { margin: 10, padding: 10, backgroundColor: '#ffffff' },
  title: { display: 'flex', alignItems: 'center', color: ACCENT, fontSize: 'large' },
  titleBox: { color: ACCENT, padding: 4 },
  name: { ...twoLines, flex: 1, fontWeight: 'bold', marginLeft: 5 },
  serial: { flex: 'none', marginLeft: 4 },
  property: { display: 'flex', fontSize: 'medium', marginTop: 5 },
  propertyName: { flex: 'none', marginRight: 8 },
  address: { ...ellipsis, flex: 1, textAlign: 'right' },
  channel: {
    display: 'flex',
    alignItems: 'center',
    border: '1px solid #EEEEEE',
    padding: 5,
    marginTop: 5,
  },
  channelBox: { padding: 2, marginRight: 4 },
  channelName: { ...twoLines, flex: 1 },
  value: { flex: 'none', marginLeft: 8, whiteSpace: 'nowrap' },
  // Shown while the link to the program is lost: the last value received, not a current one.
  stale: { color: theme.palette.text.disabled },
  invalid: { color: theme.palette.error.dark, fontStyle: 'italic' },
}));

function ChannelRow({ serial, channel, devicePlot }) {
  const classes = useStyles();
  const dispatch = useDispatch();
  // A row can be asked once more after its device left the list.
  const cha = useSelector((state) => channelOf(state, serial, channel));
  const plot = useSelector((state) => channelOf(state, serial, channel)?.plot);
  const value = useSelector((state) => state[valueKey(serial, channel)]);
  const lost = useSelector((state) => state.link === 'lost');
  if (!cha) return null;
  const text = formatValue(cha.Fmt, cha.Unit, value);
  const valueClass = [classes.value, text === NO_VALUE && classes.invalid, lost && classes.stale].filter(Boolean).join(' ');
  let hover;
  if (text === NO_VALUE) hover = 'The device reported no valid number for this channel (NaN or infinite)';
  if (lost) hover = 'Last value received before the connection was lost';
  return (
    <div className={classes.channel} data-channel={channel}>
      <Checkbox
        className={classes.channelBox}
        size="small"
        color="primary"
        checked={Boolean(plot)}
        disabled={!devicePlot}
        inputProps={{ 'aria-label': `plot ${cha.Name}` }}
        onChange={() => dispatch(plotChannel(serial, channel, !plot))}
      />
      <span className={classes.channelName} title={cha.Name}>
        {cha.Name}
      </span>
      <span className={valueClass} data-value="" data-stale={lost ? '' : undefined} title={hover}>
        {text}
      </span>
    </div>
  );
}

export default function Sensor({ serial }) {
  const classes = useStyles();
  const dispatch = useDispatch();
  const device = useSelector((state) => state.dev_list[serial]);
  const plot = useSelector((state) => state.dev_list[serial]?.plot);
  if (!device) return null;
  const channels = device.Channels || {};
  return (
    <Paper elevation={3} className={classes.card} data-card={serial}>
      <div className={classes.title}>
        <Checkbox
          className={classes.titleBox}
          color="default"
          checked={Boolean(plot)}
          inputProps={{ 'aria-label': `plot device ${serial}` }}
          onChange={() => dispatch(plotSensor(serial, !plot))}
        />
        <span className={classes.name} title={device.Name}>
          {device.Name}
        </span>
        <span className={classes.serial}>{serial}</span>
      </div>
      <div className={classes.property}>
        <span className={classes.propertyName}>Port</span>
        <span className={classes.address} title={device.Address}>
          {device.Address}
        </span>
      </div>
      {Object.keys(channels).map((channel) => (
        <ChannelRow key={channel} serial={serial} channel={channel} devicePlot={plot} />
      ))}
    </Paper>
  );
}
