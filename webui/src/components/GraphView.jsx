// The tile grid: one movable, resizable chart per plotted channel of every plotted device.
import React, { useCallback, useEffect, useRef } from 'react';
import { useSelector } from 'react-redux';
import { Responsive, WidthProvider } from 'react-grid-layout';
import { makeStyles } from '@material-ui/core/styles';
import { FOOTER_HEIGHT, NAVBAR_HEIGHT } from '../version';
import Graph from './Graph';

const ResponsiveGrid = WidthProvider(Responsive);

const BREAKPOINTS = { lg: 1200, md: 996, sm: 768 };
const COLS = { lg: 4, md: 2, sm: 1 };
const NEW_TILE = { x: 0, y: 0, w: 4, h: 1 };
const RESIZE_REDRAW_MS = 200;

const useStyles = makeStyles({
  area: {
    flexGrow: 1,
    minWidth: 0,
    marginTop: NAVBAR_HEIGHT,
    marginBottom: FOOTER_HEIGHT,
    padding: 8,
  },
  tile: { backgroundColor: '#ffffff', boxShadow: '0 1px 3px rgba(0, 0, 0, 0.2)' },
});

// Serial and channel are joined with a hyphen so that, say, 4711/11 and 47111/1 stay distinct.
export const tileKey = (serial, channel) => `${serial}-${channel}`;

export function plottedChannels(devList) {
  const tiles = [];
  for (const serial of Object.keys(devList)) {
    const device = devList[serial];
    if (!device.plot) continue;
    const channels = device.Channels || {};
    for (const channel of Object.keys(channels)) {
      if (channels[channel].plot) tiles.push({ serial, channel, key: tileKey(serial, channel) });
    }
  }
  return tiles;
}

export default function GraphView() {
  const classes = useStyles();
  const devList = useSelector((state) => state.dev_list);
  const graphs = useRef({});
  const pendingRedraw = useRef(null);
  // Where each tile was last laid out. The grid takes a tile's data-grid over its own memory every
  // time the set of tiles changes, so every tile carries its last place and only a new one the
  // top-left corner: the grid then packs the kept tiles upwards into the room that tiles of a
  // device that left have freed, and a tile the user moved stays where it was put.
  const places = useRef({});
  const onLayoutChange = useCallback((layout) => {
    const next = {};
    for (const { i, x, y, w, h } of layout) next[i] = { x, y, w, h };
    places.current = next;
  }, []);

  useEffect(() => () => clearTimeout(pendingRedraw.current), []);

  // One pending redraw across the whole grid: a resize drag fires many events, plotly redraws slowly.
  const onResize = useCallback((layout, oldItem, newItem) => {
    if (pendingRedraw.current !== null || !graphs.current[newItem.i]) return;
    pendingRedraw.current = setTimeout(() => {
      pendingRedraw.current = null;
      const graph = graphs.current[newItem.i];
      if (graph) graph.forceRedraw();
    }, RESIZE_REDRAW_MS);
  }, []);

  return (
    <main className={classes.area}>
      <ResponsiveGrid
        breakpoints={BREAKPOINTS}
        cols={COLS}
        rowHeight={200}
        margin={[10, 10]}
        draggableCancel=".draglayer.cursor-crosshair"
        onResize={onResize}
        onLayoutChange={onLayoutChange}
      >
        {plottedChannels(devList).map(({ serial, channel, key }) => (
          <div key={key} data-grid={places.current[key] || NEW_TILE} className={classes.tile} data-tile={key}>
            <Graph
              serial={serial}
              channel={channel}
              ref={(graph) => {
                if (graph) graphs.current[key] = graph;
                else delete graphs.current[key];
              }}
            />
          </div>
        ))}
      </ResponsiveGrid>
    </main>
  );
}
