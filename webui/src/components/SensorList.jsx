// The left drawer: the history length and one card per listed device.
import React from 'react';
import { useDispatch, useSelector } from 'react-redux';
import Drawer from '@material-ui/core/Drawer';
import Slider from '@material-ui/core/Slider';
import Typography from '@material-ui/core/Typography';
import { makeStyles } from '@material-ui/core/styles';
import { dataHistoryCnt } from '../redux/actions';
import { FOOTER_HEIGHT, NAVBAR_HEIGHT } from '../version';
import Sensor from './Sensor';

export const DRAWER_WIDTH = 300;

const useStyles = makeStyles({
  drawer: { width: DRAWER_WIDTH, flexShrink: 0 },
  paper: {
    width: DRAWER_WIDTH,
    top: NAVBAR_HEIGHT,
    bottom: FOOTER_HEIGHT,
    height: 'auto',
    overflowY: 'auto',
  },
  history: { display: 'flex', alignItems: 'center', padding: '8px 24px 0' },
  label: { marginRight: 16 },
  slider: { flexGrow: 1 },
});

export default function SensorList() {
  const classes = useStyles();
  const dispatch = useDispatch();
  const devList = useSelector((state) => state.dev_list);
  const historyCnt = useSelector((state) => state.dataHistoryCnt);

  return (
    <Drawer variant="permanent" className={classes.drawer} classes={{ paper: classes.paper }}>
      <div className={classes.history}>
        <Typography className={classes.label}>History</Typography>
        <Slider
          className={classes.slider}
          value={historyCnt}
          min={60}
          max={1200}
          step={60}
          valueLabelDisplay="auto"
          aria-label="History"
          onChange={(event, value) => dispatch(dataHistoryCnt(value))}
        />
      </div>
      {Object.keys(devList).map((serial) => (
        <Sensor key={serial} serial={serial} />
      ))}
    </Drawer>
  );
}
