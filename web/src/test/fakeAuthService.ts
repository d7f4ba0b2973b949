/// <reference types="node" />
// A stand-in for the hosted authentication service on 127.0.0.1, speaking
// its wire format for the calls the account page makes.
import { createServer, type IncomingMessage, type Server } from "node:http";

export type AuthRequest = { method: string; path: string; query: string; headers: IncomingMessage["headers"]; body: unknown };
type Reply = { status: number; body: unknown; delayMs?: number };

const b64 = (o: object) => Buffer.from(JSON.stringify(o)).toString("base64url");
// Unsigned tokens made by the test: the page never checks them.
export const token = (sub: string) => `${b64({ alg: "none" })}.${b64({ sub, exp: 4102444800 })}.`;

export function user(email: string, identities: unknown[] = [{ id: "i1" }]) {
  return { id: "u-1", aud: "authenticated", email, identities, app_metadata: {}, user_metadata: {}, created_at: "2026-01-01T00:00:00Z" };
}

export function session(email: string, n = 1) {
  return {
    access_token: token(`access-${n}`),
    refresh_token: `refresh-${n}`,
    token_type: "bearer",
    expires_in: 3600,
    expires_at: 4102444800,
    user: user(email),
  };
}

export class FakeAuthService {
  requests: AuthRequest[] = [];
  replies = new Map<string, Reply>();
  private server: Server | null = null;
  url = "";

  reply(route: string, status: number, body: unknown, delayMs?: number) {
    this.replies.set(route, { status, body, delayMs });
  }

  paths() {
    return this.requests.map((r) => `${r.method} ${r.path}`);
  }

  async start() {
    this.server = createServer((req, res) => {
      let raw = "";
      req.on("data", (c) => (raw += c));
      req.on("end", () => {
        const url = new URL(req.url ?? "/", "http://127.0.0.1");
        const route = `${req.method} ${url.pathname}`;
        this.requests.push({
          method: req.method ?? "",
          path: url.pathname,
          query: url.search,
          headers: req.headers,
          body: raw ? JSON.parse(raw) : null,
        });
        const r = this.replies.get(route) ?? { status: 404, body: { code: 404, msg: "not found" } };
        const send = () => {
          res.writeHead(r.status, { "content-type": "application/json" });
          res.end(JSON.stringify(r.body));
        };
        if (r.delayMs) setTimeout(send, r.delayMs);
        else send();
      });
    });
    await new Promise<void>((resolve) => this.server!.listen(0, "127.0.0.1", resolve));
    const address = this.server.address();
    this.url = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  }

  async stop() {
    this.server?.closeAllConnections?.();
    await new Promise<void>((resolve) => this.server?.close(() => resolve()) ?? resolve());
  }
}
