// One device card: the device's plot flag, name, serial and port, and one row per channel with its
// own plot flag and latest value.
import React from 'react';
import { useDispatch, useSelector } from 'react-redux';
import Checkbox from '@material-ui/core/Checkbox';
import Paper from '@material-ui/core/Paper';
import { makeStyles } from '@material-ui/core/styles';
import { plotChannel, plotSensor } from '../redux/actions';
import { valueKey } from '../redux/deviceReducer';
import { formatValue } from '../format';
import { ACCENT } from '../theme';

const useStyles = makeStyles({
  card: { margin: 10, padding: 10, backgroundColor: '#ffffff' },
  title: { display: 'flex', alignItems: 'center', color: ACCENT, fontSize: 'large' },
  titleBox: { color: ACCENT, padding: 4 },
  name: { fontWeight: 'bold', marginLeft: 5 },
  right: { marginLeft: 'auto' },
  property: { display: 'flex', fontSize: 'medium', marginTop: 5 },
  channel: {
    display: 'flex',
    alignItems: 'center',
    border: '1px solid #EEEEEE',
    padding: 5,
    marginTop: 5,
  },
  channelBox: { padding: 2, marginRight: 4 },
});

function ChannelRow({ serial, channel, devicePlot }) {
  const classes = useStyles();
  const dispatch = useDispatch();
  // Defensive look-ups: a row can be asked once more after its device left the list.
  const cha = useSelector((state) => state.dev_list[serial]?.Channels?.[channel]);
  const plot = useSelector((state) => state.dev_list[serial]?.Channels?.[channel]?.plot);
  const value = useSelector((state) => state[valueKey(serial, channel)]);
  if (!cha) return null;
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
      <span>{cha.Name}</span>
      <span className={classes.right} data-value="">
        {formatValue(cha.Fmt, cha.Unit, value)}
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
        <span className={classes.name}>{device.Name}</span>
        <span className={classes.right}>{serial}</span>
      </div>
      <div className={classes.property}>
        <span>Port</span>
        <span className={classes.right}>{device.Address}</span>
      </div>
      {Object.keys(channels).map((channel) => (
        <ChannelRow key={channel} serial={serial} channel={channel} devicePlot={plot} />
      ))}
    </Paper>
  );
}
