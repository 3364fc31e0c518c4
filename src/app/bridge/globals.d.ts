// What the bridge's two scripts use beyond the DOM's own types: WebKit's
// message handler, present only in the bridge's world, and the events that
// carry calls and replies between the two worlds (their detail is JSON text).
interface OstravalMessageHandler {
  postMessage(message: string): void;
}

interface Window {
  webkit?: { messageHandlers?: { ostraval?: OstravalMessageHandler } };
}

interface DocumentEventMap {
  'ostraval:call': CustomEvent<string>;
  'ostraval:reply': CustomEvent<string>;
  'ostraval:restore': CustomEvent<string>;
}
