// Artwork of the settings window, drawn for this app.

export function Wordmark({ height = 40 }: { height?: number }) {
  return (
    <svg
      className="app-nav-wordmark"
      viewBox="0 0 687 314"
      height={height}
      width={(height * 687) / 314}
      role="img"
      aria-label="Quorvel"
    >
      <circle cx="120" cy="157" r="92" fill="none" stroke="#ff3b30" strokeWidth="34" />
      <path d="M168 205 L222 259" stroke="#ff3b30" strokeWidth="34" strokeLinecap="round" />
      <text x="250" y="200" fill="#f3f3f3" fontFamily="Poppins, Helvetica, Arial, sans-serif" fontSize="128" fontWeight="700">
        uorvel
      </text>
    </svg>
  );
}

export function ModesIcon() {
  return (
    <svg viewBox="0 0 18 18" width="18" height="18" aria-hidden="true">
      <rect x="1.5" y="1.5" width="15" height="15" rx="3.5" fill="currentColor" />
      <path d="M9 5.5v7M5.5 9h7" stroke="#fff" strokeWidth="1.6" strokeLinecap="round" />
    </svg>
  );
}

export function ConfigurationIcon() {
  return (
    <svg viewBox="0 0 18 18" width="18" height="18" aria-hidden="true">
      <path
        fill="currentColor"
        fillRule="evenodd"
        d="M7.6 1h2.8l.4 2.1 1.5.8 2-.8 1.4 2.4-1.6 1.4v1.8l1.6 1.4-1.4 2.4-2-.8-1.5.8-.4 2.1H7.6l-.4-2.1-1.5-.8-2 .8-1.4-2.4 1.6-1.4V6.9L2.3 5.5l1.4-2.4 2 .8 1.5-.8zM9 6.3a2.7 2.7 0 1 0 0 5.4 2.7 2.7 0 0 0 0-5.4z"
      />
    </svg>
  );
}

export function HistoryIcon() {
  return (
    <svg viewBox="0 0 18 18" width="18" height="18" aria-hidden="true">
      <circle cx="9" cy="9" r="7.5" fill="currentColor" />
      <path d="M9 4.8V9l2.8 1.8" stroke="#fff" strokeWidth="1.6" fill="none" strokeLinecap="round" />
    </svg>
  );
}

export function SidebarToggleIcon({ collapsed }: { collapsed: boolean }) {
  return (
    <svg viewBox="0 0 18 18" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
      <rect x="2" y="3" width="14" height="12" rx="2" />
      <path d="M7 3v12" />
      <path d={collapsed ? "M10.5 7l2 2-2 2" : "M12.5 7l-2 2 2 2"} strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function MicIcon() {
  return (
    <svg viewBox="0 0 14 14" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.3">
      <rect x="4.5" y="1" width="5" height="8" rx="2.5" />
      <path d="M2.5 6.5a4.5 4.5 0 0 0 9 0M7 11v2" strokeLinecap="round" />
    </svg>
  );
}

export function GoogleMark() {
  return (
    <svg viewBox="0 0 18 18" width="18" height="18" aria-hidden="true">
      <path fill="#4285f4" d="M17.6 9.2c0-.6-.1-1.2-.2-1.7H9v3.3h4.8a4.1 4.1 0 0 1-1.8 2.7v2.2h2.9c1.7-1.6 2.7-3.9 2.7-6.5z" />
      <path fill="#34a853" d="M9 18c2.4 0 4.5-.8 6-2.2l-2.9-2.2c-.8.5-1.8.9-3.1.9-2.4 0-4.4-1.6-5.1-3.8H.9v2.3A9 9 0 0 0 9 18z" />
      <path fill="#fbbc05" d="M3.9 10.7a5.4 5.4 0 0 1 0-3.4V5H.9a9 9 0 0 0 0 8z" />
      <path fill="#ea4335" d="M9 3.6c1.3 0 2.5.5 3.5 1.4l2.6-2.6A9 9 0 0 0 .9 5l3 2.3C4.6 5.2 6.6 3.6 9 3.6z" />
    </svg>
  );
}
