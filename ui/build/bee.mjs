// Builds the promo card's bee (a vector animation: 512 x 512, 60 fps, frames 0 to 180) and writes it
// to src/screens/servers/bee.json. Run by hand after changing it: node build/bee.mjs
// The bee flies in head first from the right, hovers with beating wings, blinks once and settles.
import { writeFileSync } from "node:fs";

const FR = 60, OP = 180;
const rgb = (hex) => [1, 3, 5].map((i) => Math.round((parseInt(hex.slice(i, i + 2), 16) / 255) * 1000) / 1000).concat(1);
const still = (k) => ({ a: 0, k });
const ease = { i: { x: 0.45, y: 1 }, o: { x: 0.55, y: 0 } };
// Keyframes as [frame, value] pairs; every value an array.
const moving = (keys) => ({
  a: 1,
  k: keys.map(([t, s], n) => (n === keys.length - 1 ? { t, s } : { t, s, ...ease })),
});

const transform = ({ p = [0, 0, 0], a = [0, 0, 0], s = [100, 100, 100], r = 0, o = 100 } = {}) => ({
  o: typeof o === "number" ? still(o) : o,
  r: typeof r === "number" ? still(r) : r,
  p: Array.isArray(p) ? still(p) : p,
  a: still(a),
  s: Array.isArray(s) ? still(s) : s,
});
const groupTransform = () => ({ ty: "tr", p: still([0, 0]), a: still([0, 0]), s: still([100, 100]), r: still(0), o: still(100) });
const fill = (hex, o = 100) => ({ ty: "fl", c: still(rgb(hex)), o: still(o), r: 1 });
const stroke = (hex, w) => ({ ty: "st", c: still(rgb(hex)), o: still(100), w: still(w), lc: 2, lj: 2 });
const ellipse = (p, size) => ({ ty: "el", p: still(p), s: size.a === 1 ? size : still(size) });
const rect = (p, size, r) => ({ ty: "rc", p: still(p), s: still(size), r: still(r) });
const path = (v, i, o, c = false) => ({ ty: "sh", ks: still({ v, i, o, c }) });
const group = (nm, items) => ({ ty: "gr", nm, it: [...items, groupTransform()] });

let next = 1;
const layers = [];
// Layers are drawn first on top: add() puts each new layer under the ones before it.
function add(nm, { parent, ks = {}, shapes } = {}) {
  const layer = { ddd: 0, ind: next++, ty: shapes ? 4 : 3, nm, sr: 1, ks: transform(ks), ao: 0, ip: 0, op: OP, st: 0, bm: 0 };
  if (parent) layer.parent = parent;
  if (shapes) layer.shapes = shapes;
  layers.push(layer);
  return layer.ind;
}

const YELLOW = "#fbbf24", AMBER = "#f59e0b", DARK = "#1f1a17", WING = "#dbeafe", WHITE = "#ffffff", PINK = "#fb7185";

// The flight: in from the right, a few hovering bobs, then rest at the centre.
const root = add("flight", {
  ks: {
    p: moving([[0, [600, 300, 0]], [48, [244, 236, 0]], [78, [248, 268, 0]], [108, [262, 244, 0]], [138, [252, 262, 0]], [180, [256, 256, 0]]]),
    r: moving([[0, [14]], [48, [-6]], [78, [-4]], [108, [3]], [180, [0]]]),
  },
});
// A small bob of its own on top of the flight while it hovers.
const hover = add("hover", {
  parent: root,
  ks: { p: moving([[0, [0, 0, 0]], [60, [0, 0, 0]], [90, [0, -8, 0]], [120, [0, 4, 0]], [150, [0, -4, 0]], [180, [0, 0, 0]]]) },
});
const body = add("body tilt", { parent: hover, ks: { r: moving([[0, [0]], [90, [-3]], [180, [0]]]) } });

// Wings beat on their pivots above the body, every 4 frames.
const beat = (from, to) => moving(Array.from({ length: OP / 4 + 1 }, (_, n) => [n * 4, [n % 2 ? to : from]]));
const frontWingPivot = add("front wing pivot", { parent: body, ks: { p: [10, -50, 0], r: beat(-8, 26) } });
add("front wing vein", {
  parent: frontWingPivot,
  shapes: [group("vein", [path([[0, 0], [26, -70]], [[0, 0], [-10, 20]], [[10, -20], [0, 0]]), stroke("#93c5fd", 4)])],
});
add("front wing", {
  parent: frontWingPivot,
  ks: { o: 85 },
  shapes: [group("wing", [ellipse([22, -62], [78, 128]), fill(WING), stroke("#93c5fd", 4)])],
});

// The face, on the head at the start side of the body.
const head = add("head", { parent: body, ks: { p: [-96, -6, 0] } });
const blink = moving([[0, [100, 100, 100]], [118, [100, 100, 100]], [124, [100, 10, 100]], [130, [100, 100, 100]], [180, [100, 100, 100]]]);
const eye = (nm, x) =>
  add(`${nm} eye`, {
    parent: head,
    ks: { p: [x, -14, 0], s: blink },
    shapes: [
      group("shine", [ellipse([-4, -6], [8, 8]), fill(WHITE)]),
      group("pupil", [ellipse([-2, 0], [18, 22]), fill(DARK)]),
      group("white", [ellipse([0, 0], [30, 34]), fill(WHITE)]),
    ],
  });
eye("near", -22);
eye("far", 14);
add("cheek", { parent: head, shapes: [group("cheek", [ellipse([-34, 16], [18, 12]), fill(PINK, 70)])] });
add("smile", {
  parent: head,
  shapes: [group("smile", [path([[-20, 20], [0, 26]], [[0, 0], [-8, 2]], [[4, 8], [0, 0]]), stroke(DARK, 5)])],
});
const antenna = (nm, x, lean) => {
  const pivot = add(`${nm} antenna`, {
    parent: head,
    ks: { p: [x, -46, 0], r: moving([[0, [lean]], [60, [lean + 12]], [120, [lean - 6]], [180, [lean]]]) },
  });
  add(`${nm} antenna tip`, { parent: pivot, shapes: [group("tip", [ellipse([-10, -44], [14, 14]), fill(DARK)])] });
  add(`${nm} antenna stalk`, {
    parent: pivot,
    shapes: [group("stalk", [path([[0, 0], [-10, -44]], [[0, 0], [4, 10]], [[-2, -16], [0, 0]]), stroke(DARK, 5)])],
  });
};
antenna("near", -18, -10);
antenna("far", 14, 8);
add("head shape", { parent: head, shapes: [group("head", [ellipse([0, 0], [104, 100]), fill(YELLOW), stroke(DARK, 6)])] });

// The body with its stripes, stinger and legs.
for (const [n, x] of [[1, -30], [2, 8], [3, 46]]) {
  add(`stripe ${n}`, { parent: body, shapes: [group("stripe", [rect([x, 4], [22, 118 - Math.abs(x)], 11), fill(DARK)])] });
}
add("body shine", { parent: body, ks: { o: 45 }, shapes: [group("shine", [ellipse([-10, -42], [90, 22]), fill(WHITE)])] });
add("body shape", { parent: body, shapes: [group("body", [ellipse([4, 4], [196, 140]), fill(YELLOW), stroke(DARK, 6)])] });
add("stinger", {
  parent: body,
  shapes: [group("stinger", [path([[96, -10], [128, 6], [96, 20]], [[0, 0], [0, 0], [0, 0]], [[0, 0], [0, 0], [0, 0]], true), fill(DARK)])],
});
const swing = (phase) => moving([[0, [phase]], [45, [-phase]], [90, [phase]], [135, [-phase]], [180, [0]]]);
for (const [n, x, phase] of [[1, -40, 10], [2, 0, -8], [3, 38, 12]]) {
  add(`leg ${n}`, {
    parent: body,
    ks: { p: [x, 64, 0], r: swing(phase) },
    shapes: [group("leg", [path([[0, 0], [-6, 24]], [[0, 0], [4, -8]], [[0, 8], [0, 0]]), stroke(DARK, 6)])],
  });
}

// The back wing beats a little behind the front one.
const backWingPivot = add("back wing pivot", { parent: body, ks: { p: [40, -46, 0], r: beat(18, -6) } });
add("back wing", {
  parent: backWingPivot,
  ks: { o: 70 },
  shapes: [group("wing", [ellipse([26, -50], [66, 108]), fill(WING), stroke("#93c5fd", 4)])],
});

// Speed lines behind the bee while it flies in.
add("speed lines", {
  parent: root,
  ks: { o: moving([[0, [90]], [40, [60]], [56, [0]], [180, [0]]]) },
  shapes: [
    group("lines", [
      path([[150, -30], [230, -30]], [[0, 0], [0, 0]], [[0, 0], [0, 0]]),
      path([[160, 10], [260, 10]], [[0, 0], [0, 0]], [[0, 0], [0, 0]]),
      path([[150, 50], [220, 50]], [[0, 0], [0, 0]], [[0, 0], [0, 0]]),
      stroke(AMBER, 6),
    ]),
  ],
});

// The shadow on the ground follows the flight below it.
add("shadow", {
  ks: {
    p: moving([[0, [600, 430, 0]], [48, [244, 430, 0]], [180, [256, 430, 0]]]),
    s: moving([[0, [60, 60, 100]], [48, [100, 100, 100]], [78, [92, 92, 100]], [108, [100, 100, 100]], [180, [96, 96, 100]]]),
    o: moving([[0, [0]], [40, [22]], [180, [22]]]),
  },
  shapes: [group("shadow", [ellipse([0, 0], [180, 26]), fill(AMBER)])],
});

const bee = { tgs: 1, v: "5.5.2", fr: FR, ip: 0, op: OP, w: 512, h: 512, nm: "bee1", ddd: 0, assets: [], layers };
if (layers.length !== 31) throw new Error(`the bee has ${layers.length} layers`);
writeFileSync(new URL("../src/screens/servers/bee.json", import.meta.url), JSON.stringify(bee) + "\n");
console.log(`bee.json: ${layers.length} layers`);
