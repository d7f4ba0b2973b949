import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// Page-wide pollers and listeners outlive the component that started them
// (as they do in the real page); each test starts without the previous
// test's.
const intervals = new Set<number>();
const setInterval = window.setInterval.bind(window);
window.setInterval = ((fn: TimerHandler, ms?: number, ...rest: unknown[]) => {
  const id = setInterval(fn, ms, ...rest);
  intervals.add(id);
  return id;
}) as typeof window.setInterval;

type Added = [EventTarget, string, EventListenerOrEventListenerObject, boolean | AddEventListenerOptions | undefined];
const added: Added[] = [];
for (const target of [window, document] as EventTarget[]) {
  const add = target.addEventListener.bind(target);
  target.addEventListener = (type: string, fn: EventListenerOrEventListenerObject | null, opts?: boolean | AddEventListenerOptions) => {
    if (fn) added.push([target, type, fn, opts]);
    add(type, fn, opts);
  };
}

afterEach(() => {
  cleanup();
  for (const id of intervals) window.clearInterval(id);
  intervals.clear();
  for (const [target, type, fn, opts] of added.splice(0)) target.removeEventListener(type, fn, opts);
});
