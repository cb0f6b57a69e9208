// The tile grid: one movable, resizable chart per plotted channel of every plotted device.
import React, { useCallback, useEffect, useRef } from 'react';
import { useSelector } from 'react-redux';
import { Responsive, WidthProvider } from 'react-grid-layout';
import { makeStyles } from '@material-ui/core/styles';
import { FOOTER_HEIGHT, NAVBAR_HEIGHT } from '../version';
import Graph from './Graph';
import NoModuleHint from './NoModuleHint';
import { plottedChannels, tilePlaces } from '../tiles';

const ResponsiveGrid = WidthProvider(Responsive);

const BREAKPOINTS = { lg: 1200, md: 996, sm: 768 };
const COLS = { lg: 4, md: 2, sm: 1 };
const RESIZE_REDRAW_MS = 200;

const useStyles = makeStyles({
  area: {
    flexGrow: 1,
    minWidth: 0,
    marginTop: NAVBAR_HEIGHT,
    marginBottom: FOOTER_HEIGHT,
    padding: 8,
  },
  // A tile has its size from the grid and nothing inside it reaches out: a chart's redraw, and the
  // layout plotly forces while it measures its labels, stay inside the tile.
  tile: { backgroundColor: '#ffffff', boxShadow: '0 1px 3px rgba(0, 0, 0, 0.2)', contain: 'strict' },
  // While the link to the program is lost the charts show old data: they fade, so nobody reads
  // them as current.
  stale: { '& .react-grid-item': { opacity: 0.45, filter: 'grayscale(1)' } },
});

export default function GraphView() {
  const classes = useStyles();
  const devList = useSelector((state) => state.dev_list);
  const lost = useSelector((state) => state.link === 'lost');
  const graphs = useRef({});
  const pendingRedraw = useRef(null);
  // Where each tile was last laid out, kept for tiles that are away too, and which tiles are laid
  // out now. The grid takes a tile's data-grid over its own memory every time the set of tiles
  // changes, so every tile carries its place (see tilePlaces).
  const places = useRef({});
  const laidOut = useRef(new Set());
  const onLayoutChange = useCallback((layout) => {
    const next = { ...places.current };
    for (const { i, x, y, w, h } of layout) next[i] = { x, y, w, h };
    places.current = next;
    laidOut.current = new Set(layout.map((item) => item.i));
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

  const tiles = plottedChannels(devList);
  const placed = tilePlaces(tiles, places.current, laidOut.current);
  return (
    <main className={lost ? `${classes.area} ${classes.stale}` : classes.area} data-stale={lost ? '' : undefined}>
      <NoModuleHint />
      <ResponsiveGrid
        breakpoints={BREAKPOINTS}
        cols={COLS}
        rowHeight={200}
        margin={[10, 10]}
        draggableCancel=".draglayer.cursor-crosshair"
        onResize={onResize}
        onLayoutChange={onLayoutChange}
      >
        {tiles.map(({ serial, channel, key }) => (
          <div key={key} data-grid={placed[key]} className={classes.tile} data-tile={key}>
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
