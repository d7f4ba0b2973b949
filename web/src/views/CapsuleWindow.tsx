import { useEffect, useState } from "react";
import { listen } from "../host";

type Phase = "idle" | "recording" | "processing";

export function CapsuleWindow() {
  const [phase, setPhase] = useState<Phase>("idle");

  useEffect(() => {
    const release = listen<{ phase?: Phase }>("capsule:phase", ({ payload }) => {
      setPhase(payload?.phase ?? "idle");
    });
    return () => {
      release.then((unlisten) => unlisten());
    };
  }, []);

  return (
    <div className="floating-root overlay-root">
      <div className="capsule" data-phase={phase} />
    </div>
  );
}
