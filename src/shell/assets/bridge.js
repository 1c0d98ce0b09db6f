// The page's side of the bridge: bound calls as promises, shell events as subscriptions.
const socket = new WebSocket(`ws://${location.host}/bridge`);
const pending = new Map();
const listeners = new Map();
let nextId = 1;
let methods = null;
const ready = new Promise((resolve) => {
  listeners.set("methods", [(names) => { methods = new Set(names); resolve(methods); }]);
});

socket.addEventListener("message", (message) => {
  const data = JSON.parse(message.data);
  if (typeof data.event === "string") {
    for (const fn of listeners.get(data.event) || []) fn(...data.args);
    return;
  }
  const call = pending.get(data.id);
  if (!call) return;
  pending.delete(data.id);
  if ("error" in data) call.reject(data.error);
  else call.resolve(data.result);
});

window.mervikBridge = {
  ready,
  has: (name) => methods !== null && methods.has(name),
  call(method, ...args) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      socket.send(JSON.stringify({ id, method, args }));
    });
  },
  on(event, fn) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(fn);
  },
};
