import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  // The native host serves dist/ from its embedded table at the origin root.
  base: "/",
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    target: "es2022",
    sourcemap: false,
    chunkSizeWarningLimit: 1024,
    // A view's chunks name the entry among what they need; it has already
    // run, so preloading it would only fetch it a second time.
    modulePreload: {
      resolveDependencies: (_file, deps) => deps.filter((dep) => !/^assets\/index-[\w-]+\.js$/.test(dep)),
    },
    // The framework in a chunk of its own, named so: the floating windows'
    // router and the settings view share it.
    rolldownOptions: {
      output: {
        advancedChunks: { groups: [{ name: "framework", test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/ }] },
      },
    },
  },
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
