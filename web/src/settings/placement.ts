// Placement rules of the settings window's floating layers, in viewport
// pixels; pure so they can be checked without a layout engine.

export type Box = { left: number; top: number; right: number; bottom: number; width: number; height: number };

export function placeTooltip(a: Box, w: number, h: number, winW: number, winH: number) {
  let top = a.bottom + 6;
  if (top + h + 8 > winH && a.top - 6 - h >= 8) top = a.top - 6 - h;
  let left = a.left + a.width / 2 - w / 2;
  left = Math.max(8, left);
  left = Math.min(left, Math.max(8, winW - w - 8));
  return { left, top };
}

export type HintSide = "right" | "bottom" | "left" | "top";

export function placeHint(b: Box, w: number, h: number, winW: number, winH: number) {
  const R = winW - b.right - 10;
  const L = b.left - 10;
  const D = winH - b.bottom - 10;
  const U = b.top - 10;
  const fits: Record<HintSide, boolean> = {
    right: w + 10 <= R && h <= winH - 20,
    bottom: w <= winW - 20 && h + 10 <= D,
    left: w + 10 <= L && h <= winH - 20,
    top: w <= winW - 20 && h + 10 <= U,
  };
  const order: HintSide[] = ["right", "bottom", "left", "top"];
  let side = order.find((s) => fits[s]);
  if (!side) {
    const score: Record<HintSide, number> = {
      right: Math.min(R, w + 10) + (h <= winH - 20 ? 1000 : 0),
      bottom: Math.min(D, h + 10) + (w <= winW - 20 ? 1000 : 0),
      left: Math.min(L, w + 10) + (h <= winH - 20 ? 1000 : 0),
      top: Math.min(U, h + 10) + (w <= winW - 20 ? 1000 : 0),
    };
    side = order.reduce((best, s) => (score[s] > score[best] ? s : best), order[0]);
  }
  let x: number;
  let y: number;
  if (side === "right" || side === "left") {
    x = side === "right" ? b.right + 10 : b.left - 10 - w;
    y = b.top + b.height / 2 - h / 2;
  } else {
    y = side === "bottom" ? b.bottom + 10 : b.top - 10 - h;
    x = b.left + b.width / 2 - w / 2;
  }
  x = Math.min(Math.max(x, 10), winW - w - 10);
  y = Math.min(Math.max(y, 10), winH - h - 10);
  return { side, x, y, beakX: b.left + b.width / 2 - x, beakY: b.top + b.height / 2 - y };
}

export function placeLanguagePopup(t: Box, winH: number) {
  const below = winH - t.bottom - 6 - 10;
  const above = t.top - 6 - 10;
  const openBelow = below >= Math.min(288, above) || below >= 200;
  const limit = Math.max(120, Math.min(288, openBelow ? below : above));
  const top = openBelow ? t.bottom + 6 : t.top - 6 - limit;
  return { below: openBelow, maxHeight: limit, top, left: t.left, width: t.width };
}

export const MODE_MENU_WIDTH = 268;

export function placeModeMenu(a: Box, h: number | null, winW: number, winH: number) {
  const height = h ?? 240;
  const below = winH - a.bottom - 6 - 10;
  const above = a.top - 6 - 10;
  const top = below >= Math.min(height, above) || below >= 160 ? a.bottom + 6 : Math.max(10, a.top - 6 - height);
  let left = a.right - MODE_MENU_WIDTH;
  left = Math.max(10, left);
  left = Math.min(left, Math.max(10, winW - MODE_MENU_WIDTH - 10));
  return { top, left };
}

export function boxOf(el: Element): Box {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
}
