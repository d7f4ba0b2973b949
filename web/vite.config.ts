import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  // The native host serves dist/ from its embedded table at the origin root.
  base: "/",
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: { target: "es2022", sourcemap: false, chunkSizeWarningLimit: 1024 },
  // Generous limits: the suite shares a small machine with native builds and tests.
  test: {
    environment: "jsdom",
    setupFiles: ["src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    testTimeout: 30000,
    // One worker per core starves on a loaded machine ("Timeout waiting for
    // worker to respond"); two keep the run short and reliable.
    maxWorkers: 2,
  },
});
