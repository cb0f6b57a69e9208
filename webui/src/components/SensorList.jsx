// The left drawer: the history length, one card per connected device (and per device unplugged
// since the page opened), then, apart, the devices known from the charts or the recordings that
// are not connected.
import React from 'react';
import { shallowEqual, useDispatch, useSelector } from 'react-redux';
import Drawer from '@material-ui/core/Drawer';
import Slider from '@material-ui/core/Slider';
import Typography from '@material-ui/core/Typography';
import { makeStyles } from '@material-ui/core/styles';
import { dataHistoryCnt } from '../redux/actions';
import { HISTORY_MAX } from '../redux/deviceReducer';
import { FOOTER_HEIGHT, NAVBAR_HEIGHT } from '../version';
import Sensor from './Sensor';
import { drawerModules } from '../redux/selectors';

export const DRAWER_WIDTH = 300;

const useStyles = makeStyles({
  drawer: { width: DRAWER_WIDTH, flexShrink: 0 },
  paper: {
    width: DRAWER_WIDTH,
    top: NAVBAR_HEIGHT,
    bottom: FOOTER_HEIGHT,
    height: 'auto',
    overflowY: 'auto',
    // Long names end in an ellipsis inside the cards; nothing may widen the drawer.
    overflowX: 'hidden',
    // Its size comes from the window alone: a value changing in a card lays out the drawer only,
    // not the page (a chart's redraw measures the page and would pay for it).
    contain: 'strict',
  },
  history: { padding: '8px 24px 0' },
  historyHead: { display: 'flex', alignItems: 'baseline', justifyContent: 'space-between' },
  count: { fontVariantNumeric: 'tabular-nums' },
  slider: { display: 'block' },
  apart: { padding: '12px 20px 0', fontWeight: 'bold' },
});

const sameLists = (a, b) => shallowEqual(a.main, b.main) && shallowEqual(a.apart, b.apart);

const samplesText = (value) => `${value} samples`;

export default function SensorList() {
  const classes = useStyles();
  const dispatch = useDispatch();
  const { main, apart } = useSelector(drawerModules, sameLists);
  const recording = useSelector((state) => state.history.status === 'on');
  const historyCnt = useSelector((state) => state.dataHistoryCnt);

  return (
    <Drawer variant="permanent" className={classes.drawer} classes={{ paper: classes.paper }}>
      {/* The value stays in view above the slider, also while it is dragged: the slider's own
          label would sit above the drawer's top edge and be cut off there. */}
      <div className={classes.history}>
        <div className={classes.historyHead}>
          <Typography>History</Typography>
          <Typography variant="body2" className={classes.count} data-history="">
            {samplesText(historyCnt)}
          </Typography>
        </div>
        <Slider
          className={classes.slider}
          value={historyCnt}
          min={60}
          max={HISTORY_MAX}
          step={60}
          aria-label="History"
          getAriaValueText={samplesText}
          onChange={(event, value) => dispatch(dataHistoryCnt(value))}
        />
      </div>
      {main.map((serial) => (
        <Sensor key={serial} serial={serial} />
      ))}
      {apart.length > 0 && (
        <>
          <Typography variant="body2" className={classes.apart} data-apart="">
            {recording ? 'Recorded, not connected' : 'Not connected'}
          </Typography>
          {apart.map((serial) => (
            <Sensor key={serial} serial={serial} />
          ))}
        </>
      )}
    </Drawer>
  );
}
