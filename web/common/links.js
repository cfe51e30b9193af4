// Turning texts from the network into addresses: only the schemes listed here ever become
// links, and file-area paths are encoded element by element.

const linkable = /^(vnc|ftp|https?):/i;

// The text as a link target when it looks like a vnc, ftp or web address, else null.
export function safeHref(text) {
  if (typeof text !== "string") return null;
  const t = text.trim();
  if (!linkable.test(t)) return null;
  try {
    const u = new URL(t);
    return /^(vnc|ftp|https?):$/i.test(u.protocol) ? t : null;
  } catch {
    return null;
  }
}

// "/a b/c" -> "/a%20b/c": each element encoded, the slashes kept.
export function encodePath(path) {
  return path
    .split("/")
    .map((e) => encodeURIComponent(e))
    .join("/");
}
