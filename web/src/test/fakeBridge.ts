// A stand-in for the native host: answers commands from a table, records
// every call, and delivers events the way the host does.

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class CommandError {
  constructor(public readonly text: string) {}
}

export function fail(text: string) {
  return new CommandError(text);
}

export type FakeBridge = {
  calls: { command: string; args: Record<string, unknown> }[];
  answers: Map<string, Answer>;
  answer(command: string, value: Answer): void;
  // Holds back the replies of a command until release() is called.
  hold(command: string): { release: () => void };
  emit(event: string, payload?: unknown): void;
  commands(): string[];
};

export function installFakeBridge(label = "main"): FakeBridge {
  const held = new Map<string, Promise<void>>();
  const bridge: FakeBridge = {
    calls: [],
    answers: new Map(),
    answer(command, value) {
      bridge.answers.set(command, value);
    },
    hold(command) {
      let release!: () => void;
      held.set(command, new Promise<void>((r) => (release = r)));
      return {
        release: () => {
          held.delete(command);
          release();
        },
      };
    },
    emit(event, payload = null) {
      window.__quorvelDispatch?.({ event, payload });
    },
    commands() {
      return bridge.calls.map((c) => c.command);
    },
  };
  window.__QUORVEL_WINDOW__ = { label };
  window.webkit = {
    messageHandlers: {
      quorvel: {
        async postMessage(raw: string) {
          const message = JSON.parse(raw) as { command: string; args: Record<string, unknown> };
          bridge.calls.push(message);
          const wait = held.get(message.command);
          if (wait) await wait;
          if (!bridge.answers.has(message.command)) return JSON.stringify({ ok: true, value: null });
          let value = bridge.answers.get(message.command);
          if (typeof value === "function") value = (value as (a: Record<string, unknown>) => unknown)(message.args);
          if (value instanceof CommandError) return JSON.stringify({ ok: false, error: value.text });
          return JSON.stringify({ ok: true, value: value ?? null });
        },
      },
    },
  };
  return bridge;
}
