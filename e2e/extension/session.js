// The extension's side of a conversation with the host, for whatever page or
// worker holds it: the driver calls runStep(name, input) for each step in
// turn, with what the step needs to know of the machine; ports and what
// earlier steps learnt (the certificates) live here between the calls.
const hostName = 'com.corvelle.host';
const answerTimeoutMs = 10_000;

// One native port, read as a queue of events: each answer, then at most one
// closing event carrying the browser's error text (empty when there is none).
class NativePort {
  #port;
  #events = [];
  #waiter = null;

  // From connectNative to the first answer: the browser's start of the host
  // and the host's own, as a page feels them.
  connectedAt = performance.now();
  firstAnswerMs;

  constructor() {
    this.#port = chrome.runtime.connectNative(hostName);
    this.#port.onMessage.addListener((answer) => {
      this.firstAnswerMs ??= performance.now() - this.connectedAt;
      this.#push({ answer });
    });
    this.#port.onDisconnect.addListener(() =>
      this.#push({ closed: chrome.runtime.lastError?.message ?? '' }));
  }

  #push(event) {
    const waiter = this.#waiter;
    this.#waiter = null;
    if (waiter) waiter(event);
    else this.#events.push(event);
  }

  post(message) {
    this.#port.postMessage(message);
  }

  next(timeoutMs = answerTimeoutMs) {
    if (this.#events.length > 0) return Promise.resolve(this.#events.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#waiter = null;
        reject(new Error(`nothing from the host within ${timeoutMs / 1000} s`));
      }, timeoutMs);
      this.#waiter = (event) => {
        clearTimeout(timer);
        resolve(event);
      };
    });
  }

  async request(message, timeoutMs = answerTimeoutMs) {
    this.post(message);
    const event = await this.next(timeoutMs);
    if ('closed' in event) throw new Error(`port closed instead of answering: ${event.closed}`);
    return event.answer;
  }

  disconnect() {
    this.#port.disconnect();
  }
}

// Makes runStep(name, input) run the step of that name among `steps`.
export function serve(steps) {
  const ports = new Map();
  const session = {
    state: {},
    // The port of this name, connected on first use: each port is one host process.
    port(name) {
      if (!ports.has(name)) ports.set(name, new NativePort());
      return ports.get(name);
    },
  };
  globalThis.runStep = async (name, input) => {
    const step = steps.find((s) => s.name === name);
    if (!step) return { ok: false, detail: `no step named ${name}` };
    try {
      return { ok: true, detail: await step.run(session, input) };
    } catch (err) {
      return { ok: false, detail: err.message };
    }
  };
}
