import { act } from "@testing-library/react";

// Lets replies, lazy bundles and effects run for a few turns of the event loop.
export async function settle(rounds = 8, ms = 0) {
  await act(async () => {
    for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, ms));
  });
}
