// Stand-in until the History page is built.
export function HistoryPage(_props: { devTools: boolean; active: boolean }) {
  return <div className="settings-panel page-placeholder">History</div>;
}
