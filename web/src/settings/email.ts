const SEPARATORS = /[._\-+]+/;

function localPart(email: string): string {
  const at = email.indexOf("@");
  return at < 0 ? email : email.slice(0, at);
}

export function emailDisplayName(email: string): string {
  const name = localPart(email).replace(/[._\-+]+/g, " ").trim();
  if (!name) return email;
  return name
    .split(/\s+/)
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(" ");
}

export function emailInitials(email: string): string {
  const local = localPart(email);
  const pieces = local.split(SEPARATORS).filter((p) => p !== "");
  if (pieces.length >= 2) return (pieces[0].charAt(0) + pieces[1].charAt(0)).toUpperCase();
  const two = local.slice(0, 2).toUpperCase();
  return two || "?";
}
