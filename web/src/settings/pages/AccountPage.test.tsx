import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { settle as settleTurns } from "../../test/settle";

// Real requests to the fake service need a few milliseconds per turn.
const settle = (rounds = 10) => settleTurns(rounds, 5);
import { FakeAuthService, session, user } from "../../test/fakeAuthService";
import { friendlyAuthError } from "../authClient";
import { linkCode } from "../linkInbox";

const SIGNED_OUT = { logged_in: false, email: null, user_id: null, cloud_mode: true };
const SIGNED_IN = { logged_in: true, email: "jane@example.com", user_id: "u-1", cloud_mode: true };
const PASSWORD = "correct horse";

const auth = new FakeAuthService();
beforeAll(() => auth.start());
afterAll(() => auth.stop());
beforeEach(() => {
  auth.requests = [];
  auth.replies.clear();
});

let logged: string[] = [];
beforeEach(() => {
  logged = [];
  for (const level of ["log", "info", "warn", "error", "debug"] as const)
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void logged.push(args.map(String).join(" ")));
});
afterEach(() => {
  // Nothing of an account is ever kept by the page.
  expect(localStorage.length).toBe(0);
  expect(sessionStorage.length).toBe(0);
  for (const line of logged) {
    expect(line).not.toContain(PASSWORD);
    expect(line).not.toContain("refresh-");
  }
  vi.restoreAllMocks();
  vi.useRealTimers();
});


async function until(check: () => boolean, what: string) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await settle(1);
  }
  throw new Error(`timed out waiting for ${what}`);
}

type Props = { asLoginGate?: boolean; initialSession?: typeof SIGNED_IN | null; externalNotice?: string | null };

async function mountAccount(setup: (b: FakeBridge) => void = () => {}, props: Props = {}) {
  vi.resetModules();
  const bridge = installFakeBridge("main");
  bridge.answer("auth_get_config", { supabase_url: auth.url, supabase_anon_key: "anon-key", site_url: "https://site.test/" });
  bridge.answer("auth_get_session", props.initialSession ?? SIGNED_OUT);
  setup(bridge);
  const { AccountPage } = await import("./AccountPage");
  const onSessionChange = vi.fn();
  const onExternalNoticeDismiss = vi.fn();
  const view = render(
    <AccountPage
      asLoginGate={props.asLoginGate}
      initialSession={props.initialSession ?? null}
      externalNotice={props.externalNotice ?? null}
      onSessionChange={onSessionChange}
      onExternalNoticeDismiss={onExternalNoticeDismiss}
    />,
  );
  await settle();
  return { bridge, onSessionChange, onExternalNoticeDismiss, view, AccountPage };
}

const field = (label: string) => screen.getByLabelText(label, { selector: "input" }) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const notice = () => document.querySelector(".save-notice")?.textContent ?? null;
const submit = () => fireEvent.submit(document.querySelector("form")!);
const title = () => document.querySelector(".account-title")?.textContent;

describe("error texts", () => {
  it.each([
    ["AuthApiError: Invalid login credentials", "Incorrect email or password."],
    ["Email not confirmed", "Confirm your email before signing in. Check your inbox for the link."],
    ["User already registered", "An account with this email already exists. Sign in instead."],
    ["Token has expired or is invalid", "That code didn't work — it may have expired or already been used. Send a new one below."],
    ["For security purposes, you can only request this after 50 seconds.", "We just sent an email to this address. Wait a minute, then try again."],
    ["Error sending confirmation email", "We couldn't send the confirmation email. Try again in a minute, or contact support@quorvel.app."],
    ["Google sign-in timed out. Try Continue with Google again.", "The sign-in service isn't responding. This is usually temporary — try again in a moment."],
    ["TypeError: Failed to fetch", "The sign-in service isn't responding. This is usually temporary — try again in a moment."],
    ["AuthRetryableFetchError: boom", "The sign-in service isn't responding. This is usually temporary — try again in a moment."],
    ["AuthApiError: Something odd", "Something odd"],
    ["error:   plain", "plain"],
    ["Sign-in from the browser did not finish. Try Continue with Google again.", "Sign-in from the browser did not finish. Try Continue with Google again."],
  ])("%j", (raw, shown) => expect(friendlyAuthError(raw)).toBe(shown));

  it("reads error objects by name and message", () => {
    const e = new Error("Invalid credentials");
    e.name = "AuthApiError";
    expect(friendlyAuthError(e)).toBe("Incorrect email or password.");
    expect(friendlyAuthError({ message: "Odd thing" })).toBe("Odd thing");
  });

  it.each([
    ["quorvel://auth?code=abcdefghijklmnop", "abcdefghijklmnop"],
    ["quorvel://auth?code=%20abcdefghijklmnop%20", "abcdefghijklmnop"],
    ["quorvel://x/y?state=1&code=abcdefghijklmno", null],
    ["https://auth?code=abcdefghijklmnop", null],
    ["not a url", null],
    [42, null],
  ])("link %j", (text, code) => expect(linkCode(text)).toBe(code));
});

describe("a failed load", () => {
  it("offers Retry in place of a form that cannot sign in, and Retry brings the form", async () => {
    const { bridge } = await mountAccount((b) => b.answer("auth_get_config", fail("Sign-in settings are unreadable")));
    expect(notice()).toBe("Sign-in settings are unreadable");
    expect(screen.queryByText("Loading account…")).toBeNull();
    expect(document.querySelector("form")).toBeNull();
    bridge.answer("auth_get_config", { supabase_url: auth.url, supabase_anon_key: "anon-key", site_url: "https://site.test/" });
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(notice()).toBeNull();
    expect(title()).toBe("Sign in");
  });
});

describe("field names", () => {
  // Some engines (WebKitGTK among them) name a field by all of a label that
  // holds it, the typed text and the Show button included: every caption
  // must stand apart from its field.
  const captions = () =>
    [...document.querySelectorAll<HTMLInputElement>(".account-field input")].map((input) => {
      const labels = [...(input.labels ?? [])];
      expect(labels.every((l) => !l.contains(input) && l.querySelector("button, input") === null)).toBe(true);
      return labels.map((l) => l.textContent).join("|");
    });

  it.each([
    ["sign-in", () => {}, ["Email", "Password"]],
    ["account creation", () => fireEvent.click(screen.getByText("Create one")), ["Email", "Password", "Confirm password"]],
    ["password reset", () => {
      fireEvent.click(screen.getByText("Forgot password?"));
      fireEvent.click(screen.getByText("I already have a code"));
    }, ["Reset code", "New password", "Confirm new password"]],
  ])("%s: each field is named by its caption alone, passwords shown or not", async (_, open, want) => {
    await mountAccount();
    open();
    for (const input of document.querySelectorAll<HTMLInputElement>(".account-field input"))
      fireEvent.change(input, { target: { value: "jane@example.com" } });
    expect(captions()).toEqual(want);
    fireEvent.click(screen.getAllByRole("button", { name: "Show password" })[0]);
    expect(captions()).toEqual(want);
  });
});

describe("the page's own field checks", () => {
  it.each([
    ["", PASSWORD, "Enter your email address."],
    ["not an address", PASSWORD, "Enter a valid email address."],
    ["jane@example.com", "", "Enter your password."],
  ])("email %j, password %j: %j in the notice, no bubble and nothing sent", async (email, password, text) => {
    const { bridge } = await mountAccount((b) => b.answer("auth_sign_in_password", SIGNED_IN));
    expect(document.querySelector("form")!.noValidate).toBe(true);
    type("Email", email);
    type("Password", password);
    submit();
    await settle();
    expect(notice()).toBe(text);
    expect(bridge.commands()).not.toContain("auth_sign_in_password");
  });
});

describe("password sign-in", () => {
  it("signs in through the core and shows the tab's notice", async () => {
    const { bridge, onSessionChange, onExternalNoticeDismiss } = await mountAccount((b) => b.answer("auth_sign_in_password", SIGNED_IN));
    type("Email", "jane@example.com");
    type("Password", PASSWORD);
    submit();
    await until(() => bridge.commands().includes("auth_sign_in_password"), "the sign-in");
    await settle();
    expect(bridge.calls.find((c) => c.command === "auth_sign_in_password")!.args).toEqual({ email: "jane@example.com", password: PASSWORD });
    expect(onExternalNoticeDismiss).toHaveBeenCalled();
    expect(onSessionChange).toHaveBeenCalledTimes(1);
    expect(title()).toBe("Account");
    expect(notice()).toBe("Signed in.");
  });

  it("opens the confirmation view for an unconfirmed address and resends to it", async () => {
    auth.reply("POST /auth/v1/resend", 200, {});
    const { bridge } = await mountAccount((b) => b.answer("auth_sign_in_password", fail("Email not confirmed")));
    type("Email", "new@example.com");
    type("Password", PASSWORD);
    submit();
    await until(() => title() === "Check your email", "the confirmation view");
    expect(notice()).toBe("Confirm your email address before signing in. Open the link we sent you, or send a new one below.");
    expect(document.querySelector("strong")!.textContent).toBe("new@example.com");
    fireEvent.click(screen.getByText("Resend confirmation"));
    await until(() => notice() === "Confirmation email resent.", "the resend");
    const sent = auth.requests.find((r) => r.path === "/auth/v1/resend")!;
    expect(sent.body).toMatchObject({ type: "signup", email: "new@example.com" });
    expect(sent.headers.apikey).toBe("anon-key");
    expect(sent.query).toContain(encodeURIComponent("https://site.test/auth/confirm"));
    void bridge;
  });

  it("in the gate shows no success notice, stays busy, and gives up after 10 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { bridge } = await mountAccount((b) => b.answer("auth_sign_in_password", SIGNED_IN), { asLoginGate: true });
    type("Email", "jane@example.com");
    type("Password", PASSWORD);
    submit();
    await until(() => bridge.commands().includes("auth_sign_in_password"), "the sign-in");
    await settle();
    expect(notice()).toBeNull();
    expect(field("Email").disabled).toBe(true);
    await act(async () => void vi.advanceTimersByTime(10000));
    expect(notice()).toBe("Signed in, but Settings didn't finish loading. Close and reopen it.");
    expect(field("Email").disabled).toBe(false);
  });

  it("shows a shell notice unless it is blank", async () => {
    const { view, AccountPage } = await mountAccount(() => {}, { asLoginGate: true, externalNotice: "Your session expired." });
    expect(notice()).toBe("Your session expired.");
    view.rerender(<AccountPage asLoginGate externalNotice="   " onSessionChange={() => {}} onExternalNoticeDismiss={() => {}} />);
    expect(notice()).toBe("Your session expired.");
  });
});

describe("account creation", () => {
  it("checks the passwords on the page first, in order", async () => {
    await mountAccount();
    fireEvent.click(screen.getByText("Create one"));
    type("Email", "a@b.co");
    type("Password", "short");
    type("Confirm password", "other");
    submit();
    await settle();
    expect(notice()).toBe("Passwords do not match.");
    type("Confirm password", "short");
    submit();
    await settle();
    expect(notice()).toBe("Use at least 8 characters for your password.");
    expect(auth.requests).toEqual([]);
  });

  it("waits for confirmation, or returns to sign-in for an address that has an account", async () => {
    auth.reply("POST /auth/v1/signup", 200, user("new@example.com"));
    await mountAccount();
    fireEvent.click(screen.getByText("Create one"));
    type("Email", "new@example.com");
    type("Password", PASSWORD);
    type("Confirm password", PASSWORD);
    submit();
    await until(() => title() === "Check your email", "the confirmation view");
    const sent = auth.requests.find((r) => r.path === "/auth/v1/signup")!;
    expect(sent.body).toMatchObject({ email: "new@example.com", password: PASSWORD });
    expect(sent.query).toContain(encodeURIComponent("https://site.test/auth/confirm"));

    auth.reply("POST /auth/v1/signup", 200, user("old@example.com", []));
    fireEvent.click(screen.getByText("Back to sign in"));
    fireEvent.click(screen.getByText("Create one"));
    type("Email", "old@example.com");
    type("Password", PASSWORD);
    type("Confirm password", PASSWORD);
    submit();
    await until(() => title() === "Sign in", "the sign-in view");
    expect(notice()).toMatch(/^That email already has an account, so we haven't created a second one\./);
  });

  it("hands a session from sign-up to the core", async () => {
    auth.reply("POST /auth/v1/signup", 200, session("jane@example.com", 7));
    const { bridge } = await mountAccount((b) => b.answer("auth_set_session", SIGNED_IN));
    fireEvent.click(screen.getByText("Create one"));
    type("Email", "jane@example.com");
    type("Password", PASSWORD);
    type("Confirm password", PASSWORD);
    submit();
    await until(() => notice() === "Account created — you're signed in.", "the sign-in");
    expect(bridge.calls.find((c) => c.command === "auth_set_session")!.args).toEqual({
      accessToken: session("x", 7).access_token,
      refreshToken: "refresh-7",
    });
  });
});

describe("password reset", () => {
  it("sends a code, keeps only digits, and signs in with the new password", async () => {
    auth.reply("POST /auth/v1/recover", 200, {});
    auth.reply("POST /auth/v1/verify", 200, session("jane@example.com", 3));
    auth.reply("PUT /auth/v1/user", 200, user("jane@example.com"));
    const { bridge } = await mountAccount((b) => b.answer("auth_set_session", SIGNED_IN));
    fireEvent.click(screen.getByText("Forgot password?"));
    type("Email", "jane@example.com");
    submit();
    await until(() => title() === "Set a new password", "the reset view");
    expect(notice()).toMatch(/^If that email is registered, a reset code is on its way\./);
    // The view opened while the send was still busy, its field disabled:
    // the field takes the focus once it can.
    await until(() => document.activeElement === field("Reset code"), "the code field's focus");
    type("Reset code", "12 3-45");
    expect(field("Reset code").value).toBe("12345");
    type("New password", PASSWORD);
    type("Confirm new password", PASSWORD);
    submit();
    await settle();
    expect(notice()).toBe("Enter the 6-digit code from the email.");
    expect(auth.paths()).toEqual(["POST /auth/v1/recover"]);
    type("Reset code", "1234567");
    expect(field("Reset code").value).toBe("123456");
    submit();
    await until(() => bridge.commands().includes("auth_set_session"), "the hand-over");
    await settle();
    expect(auth.paths()).toEqual(["POST /auth/v1/recover", "POST /auth/v1/verify", "PUT /auth/v1/user"]);
    expect(auth.requests[1].body).toMatchObject({ email: "jane@example.com", token: "123456", type: "recovery" });
    expect(auth.requests[2].headers.authorization).toBe(`Bearer ${session("x", 3).access_token}`);
    expect(bridge.calls.find((c) => c.command === "auth_set_session")!.args).toMatchObject({ refreshToken: "refresh-3" });
  });

  it("says so when the code brings no session", async () => {
    auth.reply("POST /auth/v1/verify", 200, { user: user("jane@example.com") });
    await mountAccount();
    fireEvent.click(screen.getByText("Forgot password?"));
    fireEvent.click(screen.getByText("I already have a code"));
    expect(document.activeElement).toBe(field("Reset code"));
    type("Reset code", "654321");
    type("New password", PASSWORD);
    type("Confirm new password", PASSWORD);
    submit();
    await until(() => notice() !== null, "the failure");
    expect(notice()).toBe("No session returned.");
  });

  it("shows every password once Show is pressed", async () => {
    await mountAccount();
    fireEvent.click(screen.getByRole("button", { name: "Show password" }));
    fireEvent.click(screen.getByText("Forgot password?"));
    fireEvent.click(screen.getByText("I already have a code"));
    expect(field("New password").type).toBe("text");
  });
});

describe("signed in", () => {
  it("signs out through the core and reads the session again", async () => {
    const { bridge, onSessionChange } = await mountAccount(() => {}, { initialSession: SIGNED_IN });
    expect(document.querySelector(".account-avatar")!.textContent).toBe("JA");
    bridge.answer("auth_get_session", SIGNED_OUT);
    fireEvent.click(screen.getByText("Sign out"));
    await until(() => notice() === "Signed out.", "the sign-out");
    expect(bridge.commands().slice(-2)).toEqual(["auth_logout", "auth_get_session"]);
    expect(onSessionChange).toHaveBeenCalled();
    expect(title()).toBe("Sign in");
    expect(auth.requests).toEqual([]);
  });

  it("opens the policies on the web site", async () => {
    const { bridge } = await mountAccount(() => {}, { initialSession: SIGNED_IN });
    fireEvent.click(screen.getByText("Refund Policy"));
    await settle();
    expect(bridge.calls.find((c) => c.command === "plugin:opener|open_url")!.args).toEqual({ url: "https://site.test/refunds" });
  });
});

describe("browser and link sign-in", () => {
  it("sends the browser to the site with the listener's port and exchanges the code", async () => {
    const { bridge } = await mountAccount((b) => {
      b.answer("auth_start_google_loopback", { port: 49152 });
      b.answer("auth_wait_google_loopback", "code-from-the-browser-1");
      b.answer("auth_exchange_handoff", SIGNED_IN);
    });
    fireEvent.click(screen.getByText("Continue with Google"));
    await until(() => notice() === "Signed in with Google.", "the sign-in");
    expect(bridge.calls.find((c) => c.command === "plugin:opener|open_url")!.args).toEqual({
      url: "https://site.test/account/desktop-auth?loopback=49152",
    });
    expect(bridge.calls.find((c) => c.command === "auth_exchange_handoff")!.args).toEqual({ code: "code-from-the-browser-1" });
  });

  it("releases the listener when the browser cannot be opened", async () => {
    const { bridge } = await mountAccount((b) => {
      b.answer("auth_start_google_loopback", { port: 1 });
      b.answer("plugin:opener|open_url", fail("no browser"));
    });
    fireEvent.click(screen.getByText("Continue with Google"));
    await until(() => notice() === "no browser", "the failure");
    expect(bridge.commands()).toContain("auth_cancel_google_loopback");
    expect((screen.getByText("Continue with Google").closest("button") as HTMLButtonElement).disabled).toBe(false);
  });

  it("exchanges a link once, whichever roads it takes, and ignores short codes", async () => {
    const { bridge } = await mountAccount((b) => b.answer("auth_exchange_handoff", SIGNED_IN), { asLoginGate: true });
    act(() => bridge.emit("quorvel-auth-url", "quorvel://auth?code=123456789012345"));
    await settle();
    expect(bridge.commands()).not.toContain("auth_exchange_handoff");
    act(() => bridge.emit("deep-link://new-url", ["https://x.test/?code=abcdefghijklmnopq", "quorvel://auth?code=%20abcdefghijklmnop%20"]));
    act(() => bridge.emit("quorvel-auth-url", "quorvel://auth?code=abcdefghijklmnop"));
    await settle();
    expect(bridge.calls.filter((c) => c.command === "auth_exchange_handoff").map((c) => c.args)).toEqual([{ code: "abcdefghijklmnop" }]);
    expect(notice()).toBeNull();
  });

  it("takes the same link again after its exchange failed", async () => {
    const { bridge } = await mountAccount((b) => b.answer("auth_exchange_handoff", fail("Network error")), { asLoginGate: true });
    const link = "quorvel://auth?code=abcdefghijklmnop";
    act(() => bridge.emit("quorvel-auth-url", link));
    await until(() => notice() !== null, "the failure notice");
    bridge.answer("auth_exchange_handoff", SIGNED_IN);
    act(() => bridge.emit("quorvel-auth-url", link));
    await settle();
    expect(bridge.calls.filter((c) => c.command === "auth_exchange_handoff")).toHaveLength(2);
  });
});
