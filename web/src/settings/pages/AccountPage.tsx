import { useCallback, useEffect, useId, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { invoke, openUrl } from "../../host";
import {
  friendlyAuthError,
  NO_REPLY_ADDRESS,
  pageClient,
  siteAddress,
  type AuthConfig,
} from "../authClient";
import { LoadPending, SaveNotice, Spinner } from "../controls";
import { emailInitials } from "../email";
import { GoogleMark, Wordmark } from "../icons";
import { linkCode, takeLinks } from "../linkInbox";
import { errorText, type Notice } from "../notice";
import type { AuthSessionView } from "../session";

export type AccountPageProps = {
  asLoginGate?: boolean;
  initialSession?: AuthSessionView | null;
  onSessionChange: () => void;
  externalNotice?: string | null;
  onExternalNoticeDismiss: () => void;
  // Given, the page takes sign-in links from its owner, which hears them on
  // every tab; without it, the page listens itself (the sign-in gate).
  link?: { url: unknown } | null;
};

type View = "signin" | "signup" | "confirm" | "forgot" | "reset";
type Tokens = { access_token: string; refresh_token: string };

const CODE_LENGTH = 6;
const MIN_PASSWORD = 8;
const GATE_LIMIT_MS = 10000;
const NOT_CONFIGURED = "Sign-in is not configured in this build.";

// The page's own words for a field the form refuses: the engine's bubble is
// light on the dark card and speaks the system's language, not the page's.
function formProblem(form: HTMLFormElement): string | null {
  for (const field of form.querySelectorAll<HTMLInputElement>("input")) {
    const v = field.validity;
    if (v.valid || field.disabled) continue;
    if (field.type === "email") return v.valueMissing ? "Enter your email address." : "Enter a valid email address.";
    if (field.autocomplete === "one-time-code") return "Enter the 6-digit code from the email.";
    if (v.valueMissing) return "Enter your password.";
    if (v.tooShort) return "Use at least 8 characters for your password.";
    return "Check the fields and try again.";
  }
  return null;
}

const nextFrame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));

class FlowError {
  constructor(public readonly text: string) {}
}

export function AccountPage({
  asLoginGate = false,
  initialSession = null,
  onSessionChange,
  externalNotice = null,
  onExternalNoticeDismiss,
  link,
}: AccountPageProps) {
  const [config, setConfig] = useState<AuthConfig | null>(null);
  const [session, setSession] = useState<AuthSessionView | null>(initialSession);
  const [loaded, setLoaded] = useState(initialSession !== null);
  const [view, setView] = useState<View>("signin");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [code, setCode] = useState("");
  const [showPasswords, setShowPasswords] = useState(false);
  const [confirmAddress, setConfirmAddress] = useState("");
  const [resetAddress, setResetAddress] = useState("");
  const [notice, setNotice] = useState<Notice>(null);
  const [busy, setBusy] = useState(false);
  const [google, setGoogle] = useState(false);
  const [gateCompletion, setGateCompletion] = useState(false);
  // Without the sign-in settings no form can work: the page offers Retry.
  const [configFailure, setConfigFailure] = useState<string | null>(null);
  const live = useRef(true);
  const codeField = useRef<HTMLInputElement>(null);
  const fieldIds = useId();
  // Codes already handed to the core: a link that reaches the page by two
  // roads is exchanged once.
  const handedCodes = useRef(new Set<string>());
  // One exchange at a time reaches the core's session hand-over.
  const exchangeChain = useRef<Promise<unknown>>(Promise.resolve());
  const googleWaiting = useRef(false);
  const googleSuperseded = useRef(false);
  const latest = useRef({ asLoginGate, onSessionChange, onExternalNoticeDismiss, config });
  latest.current = { asLoginGate, onSessionChange, onExternalNoticeDismiss, config };

  const site = siteAddress(config);
  const pageBusy = busy || gateCompletion;

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const loadAccount = useCallback(() => {
    // Each reply is used on its own: a session that could not be read still
    // leaves the sign-in form, with the reason in the notice.
    Promise.allSettled([invoke<AuthConfig>("auth_get_config"), invoke<AuthSessionView>("auth_get_session")])
      .then(([c, s]) => {
        if (!live.current) return;
        if (c.status === "fulfilled") setConfig(c.value);
        else setConfigFailure(errorText(c.reason));
        if (s.status === "fulfilled") setSession(s.value);
        const failed = c.status === "rejected" ? c : s.status === "rejected" ? s : null;
        if (failed) setNotice({ kind: "error", message: errorText(failed.reason) });
      })
      .finally(() => live.current && setLoaded(true));
  }, []);
  useEffect(() => loadAccount(), [loadAccount]);

  useEffect(() => {
    if (externalNotice && externalNotice.trim() !== "") setNotice({ kind: "error", message: externalNotice });
  }, [externalNotice]);

  // The reset view mounts while "Send reset code" is still busy, its field
  // disabled, so `autoFocus` finds nothing to focus: the code field takes the
  // focus once the view is open and usable. Passive effects run after the
  // notice's own, which blurs whatever the page had focused.
  const codeFocusDue = useRef(false);
  useEffect(() => {
    if (view !== "reset") {
      codeFocusDue.current = true;
      return;
    }
    if (pageBusy || !codeFocusDue.current) return;
    codeFocusDue.current = false;
    codeField.current?.focus();
  }, [view, pageBusy]);

  useEffect(() => {
    if (!gateCompletion) return;
    const timer = window.setTimeout(() => {
      setGateCompletion(false);
      setGoogle(false);
      setNotice({ kind: "error", message: "Signed in, but Settings didn't finish loading. Close and reopen it." });
    }, GATE_LIMIT_MS);
    return () => window.clearTimeout(timer);
  }, [gateCompletion]);

  const completeSignIn = useCallback((reply: AuthSessionView, successText: string) => {
    if (!live.current) return;
    const l = latest.current;
    if (l.asLoginGate) setGateCompletion(true);
    setSession(reply);
    l.onExternalNoticeDismiss();
    l.onSessionChange();
    if (!l.asLoginGate) setNotice({ kind: "success", message: successText });
  }, []);

  const handOver = useCallback(async (tokens: Tokens) => {
    return invoke<AuthSessionView>("auth_set_session", {
      accessToken: tokens.access_token,
      refreshToken: tokens.refresh_token,
    });
  }, []);

  const fail = useCallback((e: unknown) => {
    if (!live.current) return;
    setNotice({ kind: "error", message: e instanceof FlowError ? e.text : friendlyAuthError(e) });
  }, []);

  // Runs one action: busy for its duration, the notice cleared at its start.
  const run = useCallback(
    async (action: () => Promise<void>, opts: { google?: boolean } = {}) => {
      if (opts.google) setGoogle(true);
      setBusy(true);
      setNotice(null);
      try {
        await action();
      } catch (e) {
        fail(e);
        if (opts.google) {
          setGateCompletion(false);
          setGoogle(false);
        }
      } finally {
        if (live.current) setBusy(false);
      }
    },
    [fail],
  );

  const exchange = useCallback(
    (handoff: string) => {
      handedCodes.current.add(handoff);
      const next = exchangeChain.current.then(() => invoke<AuthSessionView>("auth_exchange_handoff", { code: handoff }));
      // A code whose exchange failed was not used up: the same link may be
      // opened again, as the notice asks.
      next.catch(() => handedCodes.current.delete(handoff));
      exchangeChain.current = next.catch(() => {});
      return next;
    },
    [],
  );

  const signInByLink = useCallback(
    (text: unknown) => {
      const handoff = linkCode(text);
      if (handoff === null || handedCodes.current.has(handoff)) return;
      void run(
        async () => {
          const reply = await exchange(handoff);
          completeSignIn(reply, "Signed in with Google.");
          if (googleWaiting.current) {
            // The link already signed the user in; the browser sign-in still
            // waiting for its code has nothing left to do.
            googleSuperseded.current = true;
            invoke("auth_cancel_google_loopback").catch(() => {});
          }
        },
        { google: true },
      );
    },
    [run, exchange, completeSignIn],
  );

  const linksFromOwner = link !== undefined;
  useEffect(() => {
    if (link) signInByLink(link.url);
  }, [link, signInByLink]);

  useEffect(() => {
    if (linksFromOwner) return;
    return takeLinks(signInByLink);
  }, [signInByLink, linksFromOwner]);

  const open = (path: string) => {
    openUrl(`${site}${path}`).catch((e) => console.error(`[quorvel] could not open ${path}:`, e));
  };

  const checkPasswords = (pw: string, again: string) => {
    if (pw !== again) throw new FlowError("Passwords do not match.");
    if (pw.length < MIN_PASSWORD) throw new FlowError("Use at least 8 characters for your password.");
  };
  const clientOrFail = () => {
    const c = pageClient(latest.current.config);
    if (!c) throw new FlowError(NOT_CONFIGURED);
    return c;
  };

  const signIn = () =>
    run(async () => {
      await nextFrame();
      await nextFrame();
      try {
        const reply = await invoke<AuthSessionView>("auth_sign_in_password", { email, password });
        completeSignIn(reply, "Signed in.");
      } catch (e) {
        const codeOf = (e as { code?: unknown })?.code;
        const text = typeof e === "string" ? e : String((e as { message?: unknown })?.message ?? e);
        if (codeOf === "email_not_confirmed" || text.toLowerCase().includes("email not confirmed")) {
          setConfirmAddress(email);
          setView("confirm");
          throw new FlowError(
            "Confirm your email address before signing in. Open the link we sent you, or send a new one below.",
          );
        }
        throw e;
      }
    });

  const signUp = () =>
    run(async () => {
      checkPasswords(password, confirmation);
      const client = clientOrFail();
      const { data, error } = await client.signUp({
        email,
        password,
        options: { emailRedirectTo: `${site}/auth/confirm` },
      });
      if (error) throw error;
      if (data.user && Array.isArray(data.user.identities) && data.user.identities.length === 0) {
        setView("signin");
        throw new FlowError(
          "That email already has an account, so we haven't created a second one. Sign in below — or if you never confirmed it, a fresh confirmation link is on its way.",
        );
      }
      if (data.session) {
        const reply = await handOver(data.session);
        completeSignIn(reply, "Account created — you're signed in.");
        return;
      }
      setConfirmAddress(email);
      setView("confirm");
    });

  const resendConfirmation = () => {
    const address = confirmAddress || email;
    const client = pageClient(config);
    if (!address || !client) return;
    void run(async () => {
      const { error } = await client.resend({
        type: "signup",
        email: address,
        options: { emailRedirectTo: `${site}/auth/confirm` },
      });
      if (error) throw error;
      setNotice({ kind: "success", message: "Confirmation email resent." });
    });
  };

  const sendResetCode = () =>
    run(async () => {
      const client = clientOrFail();
      const { error } = await client.resetPasswordForEmail(email, { redirectTo: `${site}/reset-password` });
      if (error) throw error;
      setResetAddress(email);
      setCode("");
      setPassword("");
      setConfirmation("");
      setView("reset");
      setNotice({
        kind: "success",
        message: `If that email is registered, a reset code is on its way. It usually arrives within a minute from ${NO_REPLY_ADDRESS} — check your spam folder if you don't see it.`,
      });
    });

  const updatePassword = () =>
    run(async () => {
      if (code.trim().length !== CODE_LENGTH) throw new FlowError("Enter the 6-digit code from the email.");
      checkPasswords(password, confirmation);
      const client = clientOrFail();
      const verified = await client.verifyOtp({ email: resetAddress || email, token: code.trim(), type: "recovery" });
      if (verified.error) throw verified.error;
      if (!verified.data.session) throw new FlowError("No session returned.");
      const updated = await client.updateUser({ password });
      if (updated.error) throw updated.error;
      const current = await client.getSession();
      const s = current.data.session;
      const reply = await handOver({
        access_token: s?.access_token || verified.data.session.access_token,
        refresh_token: s?.refresh_token || verified.data.session.refresh_token,
      });
      setCode("");
      setPassword("");
      setConfirmation("");
      setView("signin");
      completeSignIn(reply, "Password updated — you're signed in.");
    });

  const sendNewCode = () => {
    const address = resetAddress || email;
    const client = pageClient(config);
    if (!address || !client) return;
    void run(async () => {
      const { error } = await client.resetPasswordForEmail(address, { redirectTo: `${site}/reset-password` });
      if (error) throw error;
      setNotice({ kind: "success", message: "New code sent." });
    });
  };

  const signOut = async () => {
    setBusy(true);
    setNotice(null);
    onExternalNoticeDismiss();
    try {
      await invoke("auth_logout");
      await pageClient(config)?.signOut({ scope: "local" });
    } catch (e) {
      if (live.current) {
        setNotice({ kind: "error", message: typeof e === "string" ? e : String(e) });
        setBusy(false);
      }
      return;
    }
    let afterNotice: Notice = null;
    try {
      const s = await invoke<AuthSessionView>("auth_get_session");
      if (live.current) setSession(s);
    } catch (e) {
      afterNotice = { kind: "error", message: friendlyAuthError(e) };
    }
    if (!live.current) return;
    onSessionChange();
    setNotice(afterNotice ?? { kind: "success", message: "Signed out." });
    setView("signin");
    setBusy(false);
  };

  const continueWithGoogle = () =>
    run(
      async () => {
        setNotice({ kind: "success", message: "Finish Google sign-in in your browser, then return here." });
        googleSuperseded.current = false;
        const { port } = await invoke<{ port: number }>("auth_start_google_loopback");
        try {
          await openUrl(`${site}/account/desktop-auth?loopback=${port}`);
        } catch (e) {
          await invoke("auth_cancel_google_loopback").catch(() => {});
          throw e;
        }
        let handoff: string;
        googleWaiting.current = true;
        try {
          handoff = await invoke<string>("auth_wait_google_loopback");
        } catch (e) {
          if (googleSuperseded.current) return;
          throw e;
        } finally {
          googleWaiting.current = false;
        }
        if (handedCodes.current.has(handoff) || googleSuperseded.current) return;
        const reply = await exchange(handoff);
        completeSignIn(reply, "Signed in with Google.");
      },
      { google: true },
    );

  const submit = (action: () => Promise<void> | void) => (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (pageBusy) return;
    const problem = formProblem(e.currentTarget);
    if (problem) {
      setNotice({ kind: "error", message: problem });
      return;
    }
    void action();
  };

  const dismissNotice = () => {
    setNotice(null);
    onExternalNoticeDismiss();
  };

  const toView = (v: View) => {
    setView(v);
    setNotice(null);
  };

  // Which screen shows.
  if (!loaded && !session) return <p className="modes-empty">Loading account…</p>;
  if (session?.logged_in && !asLoginGate) {
    return (
      <div className="account-panel account-panel--wide">
        <SaveNotice notice={notice} onDismiss={dismissNotice} />
        <h1 className="account-title">Account</h1>
        <div className="account-card">
          <span className="account-avatar">{session.email ? emailInitials(session.email) : "?"}</span>
          <span className="account-card-email">{session.email ?? "Signed in"}</span>
        </div>
        <div className="account-actions">
          <button type="button" className="btn btn-danger" disabled={pageBusy} onClick={() => void signOut()}>
            {busy ? "Signing out…" : "Sign out"}
          </button>
        </div>
        <Policies open={open} />
      </div>
    );
  }
  if (!config && configFailure !== null)
    return (
      <div className="account-panel">
        <LoadPending
          failure={configFailure}
          onRetry={() => {
            setConfigFailure(null);
            setNotice(null);
            loadAccount();
          }}
        />
      </div>
    );
  if (!config)
    return (
      <>
        <SaveNotice notice={notice} onDismiss={dismissNotice} />
        <p className="modes-empty">Loading account…</p>
      </>
    );

  const primaryBusy = pageBusy && !google;
  const primary = (label: string, busyLabel: string, type: "submit" | "button" = "submit", onClick?: () => void, labelOnlyWithSpinner = false) => (
    <button
      type={type}
      className={`btn-primary${primaryBusy ? " btn--busy" : ""}`}
      disabled={pageBusy}
      onClick={onClick}
    >
      {primaryBusy && <Spinner />}
      {(labelOnlyWithSpinner ? primaryBusy : pageBusy) ? busyLabel : label}
    </button>
  );
  const back = (
    <button type="button" className="btn" disabled={pageBusy} onClick={() => toView("signin")}>
      Back to sign in
    </button>
  );
  const head = (title: string, text: ReactNode) => (
    <>
      <SaveNotice notice={notice} onDismiss={dismissNotice} />
      <span className="account-brand">
        <Wordmark height={48} />
      </span>
      <h1 className="account-title">{title}</h1>
      <p className="account-muted">{text}</p>
    </>
  );
  // Each field is named by its caption alone: a label around the input
  // would also lend it the typed text and the Show button's name.
  const idOf = (label: string) => `${fieldIds}-${label.toLowerCase().replace(/\W+/g, "-")}`;
  const passwordField = (label: string, value: string, set: (v: string) => void, autoComplete: string, min = false) => (
    <div className="account-field">
      <label htmlFor={idOf(label)}>{label}</label>
      <span className="account-password-wrap">
        <input
          id={idOf(label)}
          type={showPasswords ? "text" : "password"}
          value={value}
          required
          minLength={min ? MIN_PASSWORD : undefined}
          autoComplete={autoComplete}
          disabled={pageBusy}
          onChange={(e) => set(e.target.value)}
        />
        <button
          type="button"
          className="account-password-toggle"
          aria-label={showPasswords ? "Hide password" : "Show password"}
          disabled={pageBusy}
          onClick={() => setShowPasswords((s) => !s)}
        >
          {showPasswords ? "Hide" : "Show"}
        </button>
      </span>
    </div>
  );
  const emailField = (
    <div className="account-field">
      <label htmlFor={idOf("Email")}>Email</label>
      <input
        id={idOf("Email")}
        type="email"
        value={email}
        required
        autoComplete="email"
        disabled={pageBusy}
        onChange={(e) => setEmail(e.target.value)}
      />
    </div>
  );
  const card = "account-panel account-form account-login-card";

  if (view === "confirm") {
    return (
      <div className={card}>
        {head(
          "Check your email",
          <>
            We’ve sent a confirmation link to <strong>{confirmAddress || email}</strong>. Open it in your browser — it
            will tell you the account is confirmed — then come back here and sign in. The email usually arrives within a
            minute and comes from {NO_REPLY_ADDRESS}; if you don’t see it, check your spam folder.
          </>,
        )}
        <div className="account-actions account-actions-stack">
          {primary("Resend confirmation", "Sending…", "button", resendConfirmation)}
          {back}
        </div>
      </div>
    );
  }
  if (view === "forgot") {
    return (
      <form className={card} aria-busy={pageBusy} noValidate onSubmit={submit(sendResetCode)}>
        {head(
          "Forgot password",
          `We’ll email you a ${CODE_LENGTH}-digit code. Enter it on the next screen with your new password — you never have to leave the app.`,
        )}
        {emailField}
        <div className="account-actions account-actions-stack">
          {primary("Send reset code", "Sending…")}
          <button
            type="button"
            className="btn"
            disabled={pageBusy}
            onClick={() => {
              setResetAddress(email);
              toView("reset");
            }}
          >
            I already have a code
          </button>
          {back}
        </div>
      </form>
    );
  }
  if (view === "reset") {
    return (
      <form className={card} aria-busy={pageBusy} noValidate onSubmit={submit(updatePassword)}>
        {head(
          "Set a new password",
          <>
            Enter the code we sent to <strong>{resetAddress || email}</strong> and choose a new password.
          </>,
        )}
        <div className="account-field">
          <label htmlFor={idOf("Reset code")}>Reset code</label>
          <input
            id={idOf("Reset code")}
            ref={codeField}
            autoFocus
            className="account-code-input"
            type="text"
            inputMode="numeric"
            autoComplete="one-time-code"
            pattern="[0-9]*"
            maxLength={CODE_LENGTH}
            placeholder="123456"
            required
            value={code}
            disabled={pageBusy}
            onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, CODE_LENGTH))}
            onPaste={(e) => {
              e.preventDefault();
              setCode(e.clipboardData.getData("text").replace(/\D/g, "").slice(0, CODE_LENGTH));
            }}
          />
        </div>
        {passwordField("New password", password, setPassword, "new-password", true)}
        {passwordField("Confirm new password", confirmation, setConfirmation, "new-password", true)}
        <div className="account-actions account-actions-stack">
          {primary("Update password", "Updating…")}
          <button type="button" className="btn" disabled={pageBusy} onClick={sendNewCode}>
            Send a new code
          </button>
          {back}
        </div>
      </form>
    );
  }

  const signup = view === "signup";
  return (
    <form className={card} aria-busy={pageBusy} noValidate onSubmit={submit(signup ? signUp : signIn)}>
      {head(
        signup ? "Create account" : "Sign in",
        signup
          ? "You'll need to confirm your email before you can sign in and start dictating."
          : "Use your Quorvel account to unlock dictation.",
      )}
      <fieldset className="account-auth-fields" disabled={pageBusy}>
        {emailField}
        {passwordField("Password", password, setPassword, signup ? "new-password" : "current-password", signup)}
        {signup && passwordField("Confirm password", confirmation, setConfirmation, "new-password", true)}
        {!signup && (
          <div className="account-forgot-row">
            <button type="button" className="account-link-btn" onClick={() => toView("forgot")}>
              Forgot password?
            </button>
          </div>
        )}
      </fieldset>
      {signup && (
        <p className="account-consent">
          By creating an account you agree to our{" "}
          <button type="button" className="account-link-btn" onClick={() => open("/terms")}>
            Terms of Service
          </button>{" "}
          and{" "}
          <button type="button" className="account-link-btn" onClick={() => open("/privacy")}>
            Privacy Policy
          </button>
          .
        </p>
      )}
      <div className="account-actions account-actions-stack">
        {primary(signup ? "Create account" : "Sign in", signup ? "Creating…" : "Signing in…", "submit", undefined, true)}
        <div className="account-auth-divider" aria-hidden="true">
          <span />
          or
          <span />
        </div>
        <button
          type="button"
          className={`btn account-google-btn${pageBusy && google ? " btn--busy" : ""}`}
          disabled={pageBusy}
          onClick={() => void continueWithGoogle()}
        >
          {pageBusy && google ? <Spinner /> : <GoogleMark />}
          {pageBusy && google ? "Waiting for Google…" : "Continue with Google"}
        </button>
        <p className="account-auth-switch">
          {signup ? "Have an account? " : "Need an account? "}
          <button
            type="button"
            className="account-link-btn"
            disabled={pageBusy}
            onClick={() => {
              toView(signup ? "signin" : "signup");
              setConfirmation("");
            }}
          >
            {signup ? "Sign in" : "Create one"}
          </button>
        </p>
      </div>
    </form>
  );
}

function Policies({ open }: { open: (path: string) => void }) {
  const links = useMemo(
    () => [
      ["Privacy Policy", "/privacy"],
      ["Terms of Service", "/terms"],
      ["Refund Policy", "/refunds"],
    ],
    [],
  );
  return (
    <nav className="account-legal" aria-label="Policies">
      {links.map(([label, path]) => (
        <button key={path} type="button" className="account-link-btn" onClick={() => open(path)}>
          {label}
        </button>
      ))}
    </nav>
  );
}
