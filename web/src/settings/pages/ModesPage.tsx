// Stand-in until the Modes page is built.
export function ModesPage(_props: { devTools: boolean }) {
  return <div className="settings-panel page-placeholder">Modes</div>;
}
