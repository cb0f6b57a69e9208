// The websocket connection to the program: its address, the reconnect rule and the hand-over of
// every message text. The page never sends anything on the socket.

export const RECONNECT_MS = 2500;

// A development build is served by the bundler's own web server; the program then still listens on
// its first port.
export function wsAddress(location, development) {
  if (development) return 'ws://localhost:8787/ws';
  return `ws://${location.hostname}${location.port ? `:${location.port}` : ''}/ws`;
}

// States: "disconnected" (initial), "connecting", "connected", "error", "closed". At most one repeating
// reconnect timer runs; it is started by a failure and stopped by the next attempt. There is no
// back-off and no limit: the page keeps trying every 2.5 s for as long as it is open.
export class Connection {
  // onState, when given, hears every change of wsConState, after it took effect.
  constructor({ url, onMessage, onState, WebSocketImpl = globalThis.WebSocket, timers = globalThis, log = console.log }) {
    this.url = url;
    this.onMessage = onMessage;
    this.onState = onState;
    this.WebSocketImpl = WebSocketImpl;
    this.timers = timers;
    this.log = log;
    this.wsConState = 'disconnected';
    this.timer = null;
    this.socket = null;
  }

  connectionChange(state) {
    if (state === this.wsConState) return;
    if (state === 'disconnected' || state === 'error') {
      if (this.wsConState !== 'closed' && this.timer === null) {
        this.timer = this.timers.setInterval(() => this.connectWs(), RECONNECT_MS);
      }
    } else if (this.timer !== null) {
      this.timers.clearInterval(this.timer);
      this.timer = null;
    }
    this.wsConState = state;
    if (this.onState) this.onState(state);
  }

  connectWs() {
    this.log('create WebSocket');
    this.connectionChange('connecting');
    let socket;
    try {
      socket = new this.WebSocketImpl(this.url);
    } catch (err) {
      this.log('Socket Error: ', err);
      this.connectionChange('error');
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.log('Socket Connected');
      this.connectionChange('connected');
    };
    socket.onclose = (event) => {
      this.log('Socket Closed Connection: ', event);
      this.connectionChange('disconnected');
    };
    socket.onerror = (error) => {
      this.log('Socket Error: ', error);
      this.connectionChange('error');
    };
    socket.onmessage = (event) => this.onMessage(event.data);
  }

  start() {
    this.connectionChange('disconnected');
    this.connectWs();
  }

  // The socket's own handlers are dropped first so its close event cannot start a timer again.
  stop() {
    this.connectionChange('closed');
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onclose = socket.onerror = socket.onmessage = null;
      socket.close();
    }
  }
}
