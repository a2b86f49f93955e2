// The diagram library hands out its settings as a fresh copy on every read, and reads them
// several times for each shape and line it draws: a copy of some 900 settings, each added to
// the copy with Object.defineProperty, which the webview's engine does slowly (about 1 ms a
// copy). A 15-edge flowchart read them 134 times, over half of its layout task. The build puts
// a copy that gives the same result in its place, with plain assignments. The build fails when
// the library's read is not found as expected (a new version of the library): look at it again.

/**
 * The library's copy, assignWithDepth({}, settings) to a depth of 2, written out: settings
 * left out where they are null, arrays copied without repeated items down to the second level,
 * and objects below copied as they are.
 */
export const COPY_SETTINGS_SOURCE = `function orvikCopySettings(src) {
  // (a key named __proto__ stays a key for an object, and is passed over for a value, as there)
  const put = (dst, key, value) => {
    if (key === "__proto__") Object.defineProperty(dst, key, { value, writable: true, enumerable: true, configurable: true });
    else dst[key] = value;
  };
  const set = (dst, key, value) => {
    if (key !== "__proto__") dst[key] = value;
  };
  const unique = (list) => {
    const out = [];
    for (const item of list) if (!out.includes(item)) out.push(item);
    return out;
  };
  const dst = {};
  for (const key of Object.keys(src)) {
    const value = src[key];
    if (typeof value !== "object") set(dst, key, value);
    else if (value === null) continue;
    else if (Array.isArray(value)) put(dst, key, unique(value));
    else {
      const section = {};
      for (const inner of Object.keys(value)) {
        const item = value[inner];
        if (typeof item !== "object") set(section, inner, item);
        else if (item === null) continue;
        else put(section, inner, Array.isArray(item) ? unique(item) : Object.assign({}, item));
      }
      put(dst, key, section);
    }
  }
  return dst;
}`;

// The library's settings read, as its build writes it.
const READ = /var getConfig = \/\* @__PURE__ \*\/ __name\(\(\) => \{\s*return assignWithDepth_default\(\{\}, currentConfig\);\s*\}, "getConfig"\);/;

/** Whether a module of the library holds the settings read. */
export const holdsSettingsRead = (code: string) => READ.test(code);

/** The module with the settings read replaced; throws when the read is not there. */
export function replaceSettingsRead(code: string): string {
  if (!READ.test(code)) throw new Error("the diagram library's settings read was not found");
  return code.replace(READ, () => `var getConfig = /* @__PURE__ */ __name(() => orvikCopySettings(currentConfig), "getConfig");\n${COPY_SETTINGS_SOURCE}`);
}
