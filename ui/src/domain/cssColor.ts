// Which texts are a plain CSS colour. A colour that a teammate sends is put into a style, where
// any other value (url(), image-set(), a gradient, a second declaration) could make every
// member's page fetch from a third party or draw more than a dot.

const NAMED = new Set(
  (
    'aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue blueviolet ' +
    'brown burlywood cadetblue chartreuse chocolate coral cornflowerblue cornsilk crimson cyan ' +
    'darkblue darkcyan darkgoldenrod darkgray darkgreen darkgrey darkkhaki darkmagenta ' +
    'darkolivegreen darkorange darkorchid darkred darksalmon darkseagreen darkslateblue ' +
    'darkslategray darkslategrey darkturquoise darkviolet deeppink deepskyblue dimgray dimgrey ' +
    'dodgerblue firebrick floralwhite forestgreen fuchsia gainsboro ghostwhite gold goldenrod gray ' +
    'green greenyellow grey honeydew hotpink indianred indigo ivory khaki lavender lavenderblush ' +
    'lawngreen lemonchiffon lightblue lightcoral lightcyan lightgoldenrodyellow lightgray ' +
    'lightgreen lightgrey lightpink lightsalmon lightseagreen lightskyblue lightslategray ' +
    'lightslategrey lightsteelblue lightyellow lime limegreen linen magenta maroon ' +
    'mediumaquamarine mediumblue mediumorchid mediumpurple mediumseagreen mediumslateblue ' +
    'mediumspringgreen mediumturquoise mediumvioletred midnightblue mintcream mistyrose moccasin ' +
    'navajowhite navy oldlace olive olivedrab orange orangered orchid palegoldenrod palegreen ' +
    'paleturquoise palevioletred papayawhip peachpuff peru pink plum powderblue purple ' +
    'rebeccapurple red rosybrown royalblue saddlebrown salmon sandybrown seagreen seashell sienna ' +
    'silver skyblue slateblue slategray slategrey snow springgreen steelblue tan teal thistle ' +
    'tomato turquoise violet wheat white whitesmoke yellow yellowgreen'
  ).split(' '),
);

// Only what every engine draws, read as CSS reads it: blanks are the five ASCII ones (not a
// no-break space), names match by ASCII case alone (no Kelvin sign for a "k"), and a function
// either puts commas between all its parts or none, with numbers and percentages unmixed.
const HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/;
const BLANK = '[ \\t\\n\\r\\f]';
const NUMBER = String.raw`[-+]?(?:\d+(?:\.\d+)?|\.\d+)(?:e[-+]?\d+)?`;
const PERCENT = `${NUMBER}%`;
const HUE = `${NUMBER}(?:deg|grad|rad|turn)?`;
const ALPHA = `${NUMBER}%?`;

/** `name(` three parts `)`, apart by commas throughout or by blanks with a slash before the alpha. */
function colorFunction(name: string, parts: ReadonlyArray<readonly [string, string, string]>): RegExp {
  const comma = `${BLANK}*,${BLANK}*`;
  const forms = parts.flatMap(([a, b, c]) => [
    `${a}${comma}${b}${comma}${c}(?:${comma}${ALPHA})?`,
    `${a}${BLANK}+${b}${BLANK}+${c}(?:${BLANK}*/${BLANK}*${ALPHA})?`,
  ]);
  return new RegExp(`^${name}a?\\(${BLANK}*(?:${forms.join('|')})${BLANK}*\\)$`);
}

const RGB = colorFunction('rgb', [
  [NUMBER, NUMBER, NUMBER],
  [PERCENT, PERCENT, PERCENT],
]);
const HSL = colorFunction('hsl', [[HUE, PERCENT, PERCENT]]);
const EDGE_BLANKS = new RegExp(`^${BLANK}+|${BLANK}+$`, 'g');
/** Far longer than any colour written as above. */
const LONGEST = 100;

const asciiLower = (s: string): string => s.replace(/[A-Z]/g, (ch) => String.fromCharCode(ch.charCodeAt(0) + 32));

/** True for a hex colour, an rgb(), rgba(), hsl() or hsla() of numbers, or a named colour. */
export function isCssColor(value: unknown): value is string {
  if (typeof value !== 'string' || value.length > LONGEST) return false;
  const c = asciiLower(value.replace(EDGE_BLANKS, ''));
  return HEX.test(c) || NAMED.has(c) || RGB.test(c) || HSL.test(c);
}
