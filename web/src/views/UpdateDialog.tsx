import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { currentWindow, DRAG_REGION_ATTRIBUTE, invoke, listen } from "../host";
import { updateDialogState } from "../replies";
import { WindowBoundary, WindowFault } from "../WindowBoundary";
import "./UpdateDialog.css";

export type UpdateDialogPayload = {
  phase: string;
  title: string;
  detail: string;
  version: string;
  currentVersion: string;
  notes: string;
  progress: number;
  autoInstall: boolean;
  showOk: boolean;
};

const MARK = "/assets/128x128@2x-BcVsYaIZ.png";
const STATE_EVENT = "update-dialog:state";

type Block = { kind: "heading"; text: string } | { kind: "paragraph"; text: string } | { kind: "list"; items: string[] };

// The few Markdown forms release notes use; everything else is plain text.
export function parseNotes(notes: string | undefined | null): Block[] {
  const blocks: Block[] = [];
  let paragraph: string[] = [];
  let list: string[] = [];
  const endParagraph = () => {
    if (paragraph.length) blocks.push({ kind: "paragraph", text: paragraph.join(" ") });
    paragraph = [];
  };
  const endList = () => {
    if (list.length) blocks.push({ kind: "list", items: list });
    list = [];
  };
  for (const raw of (notes ?? "").replace(/\r\n/g, "\n").split("\n")) {
    const line = raw.trim();
    let m: RegExpMatchArray | null;
    if (line === "") {
      endParagraph();
      endList();
    } else if ((m = line.match(/^#{1,6}\s+(.*)$/))) {
      endParagraph();
      endList();
      blocks.push({ kind: "heading", text: m[1] });
    } else if ((m = line.match(/^[-*+]\s+(.*)$/))) {
      endParagraph();
      list.push(m[1]);
    } else {
      endList();
      paragraph.push(line);
    }
  }
  endParagraph();
  endList();
  return blocks;
}

const INLINE = /(\*\*[^*]+\*\*|`[^`]+`|\[[^\]]+\]\([^)]+\))/g;
const LINK = /^\[([^\]]+)\]\(([^)]+)\)$/;

// Bold, inline code and link texts; all of it goes in as text, never as HTML.
export function renderInline(text: string): ReactNode[] {
  return text
    .split(INLINE)
    .filter((piece) => piece !== "")
    .map((piece, i) => {
      if (piece.startsWith("**") && piece.endsWith("**") && piece.length > 4)
        return <strong key={i}>{piece.slice(2, -2)}</strong>;
      if (piece.startsWith("`") && piece.endsWith("`") && piece.length > 2) return <code key={i}>{piece.slice(1, -1)}</code>;
      const link = piece.match(LINK);
      if (link) return <Fragment key={i}>{link[1]}</Fragment>;
      return <Fragment key={i}>{piece}</Fragment>;
    });
}

export function ReleaseNotes({ notes, version }: { notes: string; version: string }) {
  const blocks = parseNotes(notes);
  return (
    <div className="upd-notes" tabIndex={0}>
      {blocks.length === 0 ? (
        <p className="upd-notes-empty">
          {version ? `Release notes for Quorvel ${version} aren't available.` : "Release notes aren't available."}
        </p>
      ) : (
        blocks.map((block, i) => {
          if (block.kind === "heading") return <h3 key={i}>{renderInline(block.text)}</h3>;
          if (block.kind === "list")
            return (
              <ul key={i}>
                {block.items.map((item, j) => (
                  <li key={j}>{renderInline(item)}</li>
                ))}
              </ul>
            );
          return <p key={i}>{renderInline(block.text)}</p>;
        })
      )}
    </div>
  );
}

async function closeDialog(): Promise<void> {
  await invoke("update_dialog_close").catch(() => {});
  try {
    await currentWindow.close();
  } catch {
    await currentWindow.hide().catch(() => {});
  }
}

function runOrClose(command: string): void {
  invoke(command).catch(() => closeDialog());
}

const PHASES = ["checking", "up_to_date", "available", "downloading", "extracting", "ready", "error"];

function ProgressBar({ progress, label }: { progress: number; label: string }) {
  const indeterminate = progress < 0;
  return (
    <div
      className={indeterminate ? "upd-progress upd-progress--indeterminate" : "upd-progress"}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : progress}
      aria-label={label}
    >
      <div className="upd-progress-bar" style={indeterminate ? undefined : { width: `${progress}%` }} />
    </div>
  );
}

function UpdateDialogView() {
  const [state, setState] = useState<UpdateDialogPayload | null>(null);
  // Nothing readable arrived: the window would otherwise stay invisible
  // with no way to close it.
  const [unreadable, setUnreadable] = useState(false);
  const heard = useRef(false);

  useEffect(() => {
    let live = true;
    invoke<UpdateDialogPayload | null>("update_dialog_state")
      .then((reply) => {
        // A state that an event already delivered is newer than this reply.
        if (live && reply && !heard.current) setState(reply);
      })
      .catch(() => {
        if (live && !heard.current) setUnreadable(true);
      });
    const release = listen<unknown>(STATE_EVENT, ({ payload }) => {
      const problem = updateDialogState(payload, "payload");
      if (problem) {
        console.error(`${STATE_EVENT} dropped: ${problem}`);
        // Shown only while there is no readable state to keep.
        setUnreadable(true);
        return;
      }
      heard.current = true;
      setUnreadable(false);
      setState(payload as UpdateDialogPayload);
    });
    return () => {
      live = false;
      release.then((unlisten) => unlisten());
    };
  }, []);

  // A phase this page does not know has no buttons of its own: the window
  // keeps a way out.
  if ((!state && unreadable) || (state && !PHASES.includes(state.phase)))
    return (
      <div className="floating-root upd-root">
        <WindowFault action={{ label: "Close", run: () => void closeDialog() }} />
      </div>
    );
  // Nothing to draw yet; the empty floating root keeps the window see-through.
  if (!state) return <div className="floating-root upd-root" />;

  const phase = state.phase;
  const prompt = phase === "available";
  const hasBar = phase === "checking" || phase === "downloading" || phase === "extracting" || phase === "ready";
  const markSize = prompt ? 56 : 48;

  const buttons: ReactNode[] = [];
  if (prompt) {
    buttons.push(
      <button key="skip" type="button" className="upd-btn" onClick={() => runOrClose("update_skip_version")}>
        Skip This Version
      </button>,
      <button key="remind" type="button" className="upd-btn" onClick={() => runOrClose("update_remind_later")}>
        Remind Me Later
      </button>,
      <button key="install" type="button" className="upd-btn upd-btn--primary" onClick={() => runOrClose("update_install")}>
        Install Update
      </button>,
    );
  }
  if (phase === "ready") {
    buttons.push(
      <button key="relaunch" type="button" className="upd-btn upd-btn--primary" onClick={() => runOrClose("update_relaunch")}>
        Install and Relaunch
      </button>,
    );
  }
  if (state.showOk) {
    buttons.push(
      <button key="ok" type="button" className="upd-btn" onClick={() => void closeDialog()}>
        OK
      </button>,
    );
  }

  const toggleAuto = (enabled: boolean) => {
    setState((s) => (s ? { ...s, autoInstall: enabled } : s));
    invoke("update_set_auto_install", { enabled }).catch(() => {});
  };

  return (
    <div className="floating-root upd-root">
      <div
        className={`upd ${prompt ? "upd--prompt" : "upd--compact"} upd--${phase}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby="upd-title"
        {...{ [DRAG_REGION_ATTRIBUTE]: "true" }}
      >
        <div className="upd-head">
          <div className="upd-mark" aria-hidden="true">
            <img className="upd-brand-mark" src={MARK} width={markSize} height={markSize} alt="" draggable={false} />
          </div>
          <div className="upd-head-text">
            <h1 className="upd-title" id="upd-title">
              {state.title}
            </h1>
            <p className="upd-detail">{state.detail}</p>
            {hasBar && <ProgressBar progress={state.progress} label={state.title} />}
          </div>
        </div>
        {prompt && (
          <>
            <h2 className="upd-notes-label">Release Notes:</h2>
            <ReleaseNotes notes={state.notes ?? ""} version={state.version ?? ""} />
            <label className="upd-auto">
              <input type="checkbox" checked={state.autoInstall} onChange={(e) => toggleAuto(e.target.checked)} />
              Automatically download and install updates in the future
            </label>
          </>
        )}
        {buttons.length > 0 && <div className="upd-actions">{buttons}</div>}
      </div>
    </div>
  );
}

// A fault keeps a way out: the window closes as its own Close would.
export function UpdateDialog() {
  return (
    <WindowBoundary action={{ label: "Close", run: () => void closeDialog() }}>
      <UpdateDialogView />
    </WindowBoundary>
  );
}
