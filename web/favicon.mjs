// The applications' icon, drawn here: a blue rounded square with a white "K", as an ICO file
// holding 16, 24, 32 and 64 pixel images (32-bit BMP entries).

// Coverage of the shape at a point of the unit square: 0 outside, 1 inside.
function shade(x, y) {
  const r = 0.2;
  const cx = Math.min(Math.max(x, r), 1 - r);
  const cy = Math.min(Math.max(y, r), 1 - r);
  if ((x - cx) ** 2 + (y - cy) ** 2 > r * r) return null;
  const seg = (ax, ay, bx, by, w) => {
    const dx = bx - ax, dy = by - ay;
    const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
    return Math.hypot(x - ax - t * dx, y - ay - t * dy) < w;
  };
  const k = seg(0.32, 0.2, 0.32, 0.8, 0.07) || seg(0.36, 0.52, 0.72, 0.2, 0.065) || seg(0.44, 0.46, 0.72, 0.8, 0.065);
  return k ? [255, 255, 255] : [37, 99, 235];
}

function image(size) {
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8);
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  const pixels = Buffer.alloc(size * size * 4);
  const ss = 4; // samples per axis for smooth edges
  for (let row = 0; row < size; row++) {
    for (let col = 0; col < size; col++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let i = 0; i < ss; i++) {
        for (let j = 0; j < ss; j++) {
          const c = shade((col + (j + 0.5) / ss) / size, (row + (i + 0.5) / ss) / size);
          if (c) { r += c[0]; g += c[1]; b += c[2]; a++; }
        }
      }
      const o = ((size - 1 - row) * size + col) * 4; // rows bottom-up
      if (a) { pixels[o] = b / a; pixels[o + 1] = g / a; pixels[o + 2] = r / a; }
      pixels[o + 3] = Math.round((255 * a) / (ss * ss));
    }
  }
  const mask = Buffer.alloc(Math.ceil(size / 32) * 4 * size);
  return Buffer.concat([header, pixels, mask]);
}

export function favicon() {
  const sizes = [64, 32, 24, 16];
  const images = sizes.map(image);
  const dir = Buffer.alloc(6 + 16 * sizes.length);
  dir.writeUInt16LE(1, 2);
  dir.writeUInt16LE(sizes.length, 4);
  let offset = dir.length;
  sizes.forEach((s, i) => {
    const e = 6 + 16 * i;
    dir.writeUInt8(s === 256 ? 0 : s, e);
    dir.writeUInt8(s === 256 ? 0 : s, e + 1);
    dir.writeUInt16LE(1, e + 4);
    dir.writeUInt16LE(32, e + 6);
    dir.writeUInt32LE(images[i].length, e + 8);
    dir.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([dir, ...images]);
}
