import { DRAG_REGION_ATTRIBUTE } from "../host";

export function UpdateDialog() {
  return (
    <div className="floating-root">
      <div className="update-placeholder" {...{ [DRAG_REGION_ATTRIBUTE]: "true" }}>
        Quorvel update
      </div>
    </div>
  );
}
