// Above the charts: the time range they show. "Live" follows the readings as they come; the past
// ranges show the recordings. Without recordings, one quiet line says where history would come
// from instead.
import React from 'react';
import { useDispatch, useSelector } from 'react-redux';
import Button from '@material-ui/core/Button';
import ButtonGroup from '@material-ui/core/ButtonGroup';
import Typography from '@material-ui/core/Typography';
import { makeStyles } from '@material-ui/core/styles';
import { range as rangeAction } from '../redux/actions';
import { RANGES, rangeTimes } from '../ranges';
import { dateTimeText } from '../time';

const useStyles = makeStyles((theme) => ({
  bar: { display: 'flex', alignItems: 'center', flexWrap: 'wrap', margin: '0 10px 4px' },
  caption: { marginLeft: 12, color: theme.palette.text.secondary },
  quiet: { margin: '0 10px 4px', color: theme.palette.text.secondary },
  code: { fontFamily: 'monospace' },
}));

export const NO_HISTORY_TEXT = 'History of past readings: start Tervano with ';

export default function RangeBar() {
  const classes = useStyles();
  const dispatch = useDispatch();
  const status = useSelector((state) => state.history.status);
  const modules = useSelector((state) => state.history.modules);
  const range = useSelector((state) => state.range);
  if (status === 'off') {
    return (
      <Typography variant="body2" className={classes.quiet} data-no-history="">
        {NO_HISTORY_TEXT}
        <span className={classes.code}>--record DIR</span>.
      </Typography>
    );
  }
  if (status !== 'on') return null;
  const choose = (name) => {
    const { from, to } = rangeTimes(name, modules);
    dispatch(rangeAction(name, from, to));
  };
  return (
    <div className={classes.bar} role="group" aria-label="Time range" data-ranges="">
      <ButtonGroup size="small" color="primary">
        {RANGES.map((r) => (
          <Button
            key={r.name}
            variant={range.name === r.name ? 'contained' : 'outlined'}
            aria-pressed={range.name === r.name}
            onClick={() => choose(r.name)}
            data-range={r.name}
          >
            {r.label}
          </Button>
        ))}
      </ButtonGroup>
      {range.name !== 'live' && (
        <Typography variant="body2" className={classes.caption} data-range-caption="" data-from={range.from} data-to={range.to}>
          {dateTimeText(range.from)} – {dateTimeText(range.to)}
        </Typography>
      )}
    </div>
  );
}
