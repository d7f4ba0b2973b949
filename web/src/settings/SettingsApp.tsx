import { useCallback, useEffect, useRef, useState, type ReactElement } from "react";
import { DRAG_REGION_ATTRIBUTE, invoke, listen } from "../host";
import { WindowBoundary } from "../WindowBoundary";
import { HoverTooltip } from "./controls";
import { linkCode, takeLinks } from "./linkInbox";
import { emailDisplayName, emailInitials } from "./email";
import { ConfigurationIcon, HistoryIcon, MicIcon, ModesIcon, SidebarToggleIcon, Wordmark } from "./icons";
import { AUDIO_INPUTS_CHANGED, MIC_LABEL_REFRESH, startMicrophonePoll } from "./micPoll";
import { AccountPage } from "./pages/AccountPage";
import { ConfigurationPage } from "./pages/ConfigurationPage";
import { HistoryPage } from "./pages/HistoryPage";
import { ModesPage } from "./pages/ModesPage";
import { takeSessionAnswer, type AuthSessionView, type SettingsNotice, type TabId } from "./session";
import "./controls.css";
import "./settings.css";

const DRAG = { [DRAG_REGION_ATTRIBUTE]: "true" };

type SessionFields = { cloudMode: boolean; loggedIn: boolean; email: string | null; userId: string | null };

function fieldsFrom(view: AuthSessionView | null | undefined) {
  return {
    loggedIn: Boolean(view?.logged_in),
    email: typeof view?.email === "string" ? view.email : null,
    userId: typeof view?.user_id === "string" ? view.user_id : null,
  };
}

// Listens for a core event for as long as `owner` lives; a subscription that
// completes after the owner went away is released at once.
function useCoreEvent<T>(event: string, handler: (payload: T) => void) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let live = true;
    let release: (() => void) | null = null;
    listen<T>(event, ({ payload }) => {
      if (live) latest.current(payload);
    })
      .then((unlisten) => {
        if (live) release = unlisten;
        else unlisten();
      })
      .catch(() => {});
    return () => {
      live = false;
      release?.();
    };
  }, [event]);
}

// One of the tray's items, as the settings window offers it.
type MenuItem = { id: string; text: string };

function SettingsWindow() {
  const [session, setSession] = useState<SessionFields>({ cloudMode: false, loggedIn: true, email: null, userId: null });
  const [loading, setLoading] = useState(true);
  const [devTools, setDevTools] = useState(false);
  const [menu, setMenu] = useState<MenuItem[]>([]);
  const [notice, setNotice] = useState<SettingsNotice>(null);
  const live = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const { cloudMode, view } = await takeSessionAnswer();
      if (!live.current) return;
      if (!cloudMode) {
        setSession({ cloudMode, loggedIn: true, email: null, userId: null });
        return;
      }
      setSession((s) => ({ ...s, cloudMode, ...(view ? fieldsFrom(view) : {}) }));
    } catch {
      // Nobody counts as signed in without an answer from the core.
      if (live.current) setSession((s) => ({ ...s, cloudMode: true, loggedIn: false, email: null, userId: null }));
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    invoke<boolean>("dev_tools_enabled")
      .then((v) => {
        if (live.current) setDevTools(v === true);
      })
      .catch(() => {});
    // Asked once the session's answer is in: nothing of it is needed sooner.
    void refresh().then(() =>
      invoke<MenuItem[]>("app_menu_items")
        .then((items) => {
          if (live.current) setMenu(items);
        })
        .catch(() => {}),
    );
    return () => {
      live.current = false;
    };
  }, [refresh]);

  useCoreEvent<unknown>("auth:session-revoked", () => {
    setSession((s) => ({ ...s, loggedIn: false, email: null, userId: null }));
    void refresh();
  });
  const showNotice = useCallback((payload: { kind?: unknown; message?: unknown } | null | undefined) => {
    const message = payload?.message;
    if (typeof message !== "string" || message.trim() === "") return false;
    setNotice({ kind: "auth", message });
    return true;
  }, []);
  useCoreEvent<{ kind?: unknown; message?: unknown } | null>("settings:show-notice", (payload) => {
    // Taken from the core's keeping too, so a later load of the page does
    // not show it again.
    if (showNotice(payload)) void invoke("auth_take_notice").catch(() => {});
  });
  // One sent while the page still loaded waits in the core; it is asked for
  // once the session's answer is in, as the gate that shows it is then.
  const askedForNotice = useRef(false);
  useEffect(() => {
    if (loading || askedForNotice.current) return;
    askedForNotice.current = true;
    invoke<{ kind: string; message: string } | null>("auth_take_notice")
      .then((kept) => {
        if (live.current) showNotice(kept);
      })
      .catch(() => {});
  }, [loading, showNotice]);

  const needsLogin = session.cloudMode && !session.loggedIn;
  const clearNotice = useCallback(() => setNotice(null), []);

  // The signed-in layout never shows sign-in notices; they are dropped.
  useEffect(() => {
    if (!loading && !needsLogin && notice) setNotice(null);
  }, [loading, needsLogin, notice]);

  const gateSessionChange = useCallback(() => {
    setNotice(null);
    void refresh();
  }, [refresh]);
  const onSessionChange = useCallback(() => void refresh(), [refresh]);

  const sessionView: AuthSessionView = {
    logged_in: session.loggedIn,
    email: session.email,
    user_id: session.userId,
    cloud_mode: session.cloudMode,
  };

  let body;
  if (loading) {
    body = (
      <div className="app app--loading">
        <span className="app-loading-text">Loading…</span>
      </div>
    );
  } else if (needsLogin) {
    body = (
      <div className="app app--login">
        <main className="app-content app-content--full">
          <AccountPage
            asLoginGate
            onSessionChange={gateSessionChange}
            externalNotice={notice?.message ?? null}
            onExternalNoticeDismiss={clearNotice}
          />
        </main>
        <AppMenu items={menu} />
      </div>
    );
  } else {
    const key = session.userId ?? session.email ?? "local";
    body = (
      <SettingsLayout
        key={key}
        cloudMode={session.cloudMode}
        session={sessionView}
        onSessionChange={onSessionChange}
        devTools={devTools}
        onClearSettingsNotice={clearNotice}
        menu={menu}
      />
    );
  }

  return (
    <>
      <div className="app-titlebar-drag" {...DRAG} />
      {body}
    </>
  );
}

const NAV: { id: TabId; label: string; icon: () => ReactElement }[] = [
  { id: "modes", label: "Modes", icon: ModesIcon },
  { id: "configuration", label: "Configuration", icon: ConfigurationIcon },
  { id: "history", label: "History", icon: HistoryIcon },
];

export function SettingsLayout({
  cloudMode,
  session,
  onSessionChange,
  devTools,
  onClearSettingsNotice,
  menu = [],
}: {
  cloudMode: boolean;
  session: AuthSessionView;
  onSessionChange: () => void;
  devTools: boolean;
  onClearSettingsNotice: () => void;
  menu?: MenuItem[];
}) {
  const [active, setActive] = useState<TabId>("modes");
  const [visited, setVisited] = useState<Set<TabId>>(() => new Set<TabId>(["modes"]));
  const [collapsed, setCollapsed] = useState(false);

  // A sign-in link may arrive on any tab: the Account page takes it, shown
  // so that the user sees what happens. Each arrival is a new value.
  const [link, setLink] = useState<{ url: unknown } | null>(null);

  const select = useCallback((tab: TabId) => {
    setActive(tab);
    setVisited((v) => (v.has(tab) ? v : new Set(v).add(tab)));
  }, []);

  const takeLink = useCallback(
    (url: unknown) => {
      if (linkCode(url) === null) return;
      select("account");
      setLink({ url });
    },
    [select],
  );
  useEffect(() => takeLinks(takeLink), [takeLink]);

  const panel = (tab: TabId) => {
    switch (tab) {
      case "modes":
        return <ModesPage devTools={devTools} />;
      case "configuration":
        return <ConfigurationPage devTools={devTools} />;
      case "history":
        return <HistoryPage devTools={devTools} active={active === "history"} />;
      case "account":
        return (
          <AccountPage
            initialSession={cloudMode && session.logged_in ? session : null}
            onSessionChange={onSessionChange}
            onExternalNoticeDismiss={onClearSettingsNotice}
            link={link}
          />
        );
    }
  };
  const order: TabId[] = ["modes", "configuration", "history", "account"];

  return (
    <div className={`app${collapsed ? " app--nav-collapsed" : ""}`}>
      <nav className="app-nav" aria-label="Settings">
        <div className="app-nav-top">
          {!collapsed && (
            <div className="app-nav-brand">
              <Wordmark />
            </div>
          )}
          {NAV.map(({ id, label, icon: Icon }) => (
            <button
              key={id}
              type="button"
              className={`app-nav-item${active === id ? " is-active" : ""}`}
              aria-current={active === id ? "page" : undefined}
              aria-label={collapsed ? label : undefined}
              onClick={() => select(id)}
            >
              <span className="app-nav-icon">
                <Icon />
              </span>
              {!collapsed && <span className="app-nav-label">{label}</span>}
            </button>
          ))}
        </div>
        <AppMenu items={menu} />
        {cloudMode && (
          <AccountChip
            email={session.email}
            collapsed={collapsed}
            active={active === "account"}
            onOpen={() => select("account")}
          />
        )}
      </nav>
      <main className="app-content">
        <div className="app-content-top" {...DRAG}>
          <HoverTooltip text={collapsed ? "Expand sidebar" : "Collapse sidebar"}>
            <button
              type="button"
              className="app-nav-toggle"
              aria-label={collapsed ? "Expand sidebar" : "Collapse sidebar"}
              aria-expanded={!collapsed}
              onClick={() => setCollapsed((c) => !c)}
            >
              <SidebarToggleIcon collapsed={collapsed} />
            </button>
          </HoverTooltip>
          <MicLabel onOpenConfig={() => select("configuration")} />
        </div>
        {order
          .filter((t) => visited.has(t))
          .map((t) => (
            <div key={t} className="app-tab" data-tab={t} hidden={t !== active}>
              {panel(t)}
            </div>
          ))}
      </main>
    </div>
  );
}

export function MicLabel({ onOpenConfig }: { onOpenConfig: () => void }) {
  const [label, setLabel] = useState("Microphone");

  useEffect(() => {
    let live = true;
    const load = () => {
      invoke<string>("get_input_device_label")
        .then((text) => {
          const t = typeof text === "string" ? text.trim() : "";
          if (live) setLabel(t || "System default");
        })
        .catch(() => {
          if (live) setLabel("System default");
        });
    };
    startMicrophonePoll();
    load();
    window.addEventListener(MIC_LABEL_REFRESH, load);
    window.addEventListener(AUDIO_INPUTS_CHANGED, load);
    return () => {
      live = false;
      window.removeEventListener(MIC_LABEL_REFRESH, load);
      window.removeEventListener(AUDIO_INPUTS_CHANGED, load);
    };
  }, []);

  return (
    <button
      type="button"
      className="app-mic-label"
      title="Open Configuration to change microphone"
      aria-label={`Microphone: ${label}. Open Configuration to change.`}
      onClick={onOpenConfig}
    >
      <MicIcon />
      <span className="app-mic-label-text">{label}</span>
    </button>
  );
}

// The tray's Quit, About and update check, offered here on a desktop that
// shows no tray; the core answers with none while its tray is shown.
export function AppMenu({ items }: { items: MenuItem[] }) {
  if (items.length === 0) return null;
  return (
    <div className="app-nav-menu" role="group" aria-label="Application">
      {items.map(({ id, text }) => (
        <button
          key={id}
          type="button"
          className="app-nav-menu-item"
          onClick={() => void invoke("app_menu_run", { id }).catch(() => {})}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

export function AccountChip({
  email,
  collapsed,
  active,
  onOpen,
}: {
  email: string | null;
  collapsed: boolean;
  active: boolean;
  onOpen: () => void;
}) {
  const tip = email ?? "Account";
  return (
    <HoverTooltip text={tip} className="hover-tooltip-anchor--fill">
      <button
        type="button"
        className={`app-nav-chip${active ? " is-active" : ""}`}
        aria-current={active ? "page" : undefined}
        aria-label={collapsed ? tip : undefined}
        onClick={onOpen}
      >
        <span className="app-nav-avatar">{email ? emailInitials(email) : "?"}</span>
        {!collapsed && <span className="app-nav-chip-name">{email ? emailDisplayName(email) : "Account"}</span>}
      </button>
    </HoverTooltip>
  );
}

export function SettingsApp() {
  return (
    <WindowBoundary action={{ label: "Reload", run: () => window.location.reload() }}>
      <SettingsWindow />
    </WindowBoundary>
  );
}
