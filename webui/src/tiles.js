// Which tiles the grid shows, and where each goes.

// Each new tile is 4 columns wide (clipped to the column count) and one row high.
export const NEW_TILE = { x: 0, y: 0, w: 4, h: 1 };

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

// Where each tile goes, in the order of the list (by device, then channel). A tile laid out now
// stays where it is. A tile that comes (back) into the grid goes right below the tile before it in
// the list, or to the top when it is the first, and the tiles after it move down by its height: so
// a device ticked again or plugged in again gets its tiles back together and in their place in the
// order, not spread between the tiles of others. A tile that was laid out before keeps the size the
// user gave it.
//
// places: key -> the last place of every tile ever laid out; laidOut: the keys laid out now.
export function tilePlaces(tiles, places, laidOut) {
  const out = {};
  let below = 0;
  let shift = 0;
  for (const { key } of tiles) {
    const known = places[key];
    let place;
    if (known && laidOut.has(key)) {
      place = shift ? { ...known, y: known.y + shift } : known;
    } else {
      place = { ...(known || NEW_TILE), y: below };
      shift += place.h;
    }
    out[key] = place;
    below = place.y + place.h;
  }
  return out;
}
