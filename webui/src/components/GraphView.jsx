// Above the tiles: the connection's banner, the active alarms and the range bar.
// The tile grid: one movable, resizable tile per chart of the arrangement that shows at least one
// trace, in the arrangement's order. Tiles keep their place and size per grid width, across
// reloads (the arrangement is stored) and across modules that leave and come back (their charts
// stay, marked). A tile moves by its title bar only: the chart's drawing area and its tool bar are
// the chart's own.
import React, { useCallback, useMemo, useRef } from 'react';
import { useDispatch, useSelector } from 'react-redux';
import { Responsive, WidthProvider } from 'react-grid-layout';
import { makeStyles } from '@material-ui/core/styles';
import { FOOTER_HEIGHT, NAVBAR_HEIGHT } from '../version';
import Graph from './Graph';
import NoModuleHint from './NoModuleHint';
import RangeBar from './RangeBar';
import ConnectionBanner from './ConnectionBanner';
import AlarmList from './AlarmList';
import { layout as layoutAction } from '../redux/actions';
import { BREAKPOINTS, tilePlaces, visibleTraces } from '../arrangement';

const ResponsiveGrid = WidthProvider(Responsive);

const WIDTHS = { lg: 1200, md: 996, sm: 768 };
const COLS = { lg: 4, md: 2, sm: 1 };

const useStyles = makeStyles({
  area: {
    flexGrow: 1,
    minWidth: 0,
    marginTop: NAVBAR_HEIGHT,
    marginBottom: FOOTER_HEIGHT,
    padding: 8,
  },
  // A tile has its size from the grid and nothing inside it reaches out: a chart's redraw, and the
  // layout plotly forces while it measures its labels, stay inside the tile. Each tile is a layer
  // of its own: when a chart above is taken off and every tile moves, the tiles are moved, not
  // painted again. The browser skips the style, layout and paint of the tiles out of view (a page
  // may hold hundreds).
  tile: { backgroundColor: '#ffffff', boxShadow: '0 1px 3px rgba(0, 0, 0, 0.2)', contain: 'strict', willChange: 'transform', contentVisibility: 'auto' },
  // While the link to the program is lost the charts show old data: they fade, so nobody reads
  // them as current.
  stale: { '& .react-grid-item': { opacity: 0.45, filter: 'grayscale(1)' } },
});

export default function GraphView() {
  const classes = useStyles();
  const dispatch = useDispatch();
  const arrangement = useSelector((state) => state.arrangement);
  const lost = useSelector((state) => state.link === 'lost');
  // The tiles each breakpoint's grid holds now; before the first layout, those with a stored place.
  const laidOut = useRef({});

  const onLayoutChange = useCallback(
    (items, all) => {
      const bp = Object.keys(all).find((k) => all[k] === items);
      if (!bp) return;
      laidOut.current[bp] = new Set(items.map((item) => item.i));
      dispatch(layoutAction(bp, items));
    },
    [dispatch],
  );

  const shown = arrangement.charts.filter((c) => visibleTraces(arrangement, c).length > 0);
  const ids = shown.map((c) => c.id);
  const idsKey = ids.join('\n');
  const layouts = useMemo(() => {
    const out = {};
    for (const bp of BREAKPOINTS) {
      const stored = arrangement.layouts[bp] || {};
      const held = laidOut.current[bp] || new Set(Object.keys(stored));
      const places = tilePlaces(ids, stored, held, COLS[bp]);
      out[bp] = ids.map((i) => ({ i, ...places[i] }));
    }
    return out;
    // ids is derived from idsKey.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [arrangement.layouts, idsKey]);

  return (
    <main className={lost ? `${classes.area} ${classes.stale}` : classes.area} data-stale={lost ? '' : undefined}>
      <ConnectionBanner />
      <AlarmList />
      <RangeBar />
      <NoModuleHint />
      <ResponsiveGrid
        breakpoints={WIDTHS}
        cols={COLS}
        layouts={layouts}
        rowHeight={200}
        margin={[10, 10]}
        draggableHandle=".tile-handle"
        draggableCancel="button"
        onLayoutChange={onLayoutChange}
      >
        {shown.map((chart) => (
          <div key={chart.id} className={classes.tile} data-tile={chart.id} data-traces={visibleTraces(arrangement, chart).join(' ')}>
            <Graph chart={chart} />
          </div>
        ))}
      </ResponsiveGrid>
    </main>
  );
}
