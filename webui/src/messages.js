// Turns one websocket message text into store actions or version information.
import { alarms, devList, inaccessible, lastReadings, rtData } from './redux/actions';

// Returns nothing; a text that is not JSON, or a message of another type, changes nothing.
export function wsMessage(text, dispatch, setVersion, log = console.log, now = Date.now) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  if (msg === null || typeof msg !== 'object') return;
  const data = msg.data;
  switch (msg.type) {
    case 'version':
      log(data);
      setVersion(data && typeof data === 'object' ? data : {});
      break;
    case 'devices':
      dispatch(devList(data));
      break;
    case 'rt-data':
      if (data && typeof data === 'object') dispatch(rtData(data.serial, data.values));
      break;
    // Right after "devices" on a new connection: every device's last reading, so each card and
    // chart has a value at once, even of a device that is read once a minute.
    case 'last-readings':
      dispatch(lastReadings(data));
      break;
    // Modules that are plugged in but cannot be opened (a missing udev rule, another program
    // holding them): the page tells the user what to do about them.
    case 'inaccessible':
      dispatch(inaccessible(data));
      break;
    // Every rule, module and channel with its state, on every change and as the last message of
    // the greeting.
    case 'alarms':
      dispatch(alarms(data, now()));
      break;
    default:
      break;
  }
}
