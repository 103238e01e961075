// Keys and replica ids are peer-chosen text, so "__proto__" or "constructor" must behave like any
// other name: read only own properties and define rather than assign.

export const hasOwn = (map: object, key: string): boolean => Object.prototype.hasOwnProperty.call(map, key);

export function ownEntry<T>(map: Readonly<Record<string, T>>, key: string): T | undefined {
  return hasOwn(map, key) ? map[key] : undefined;
}

export function define<T>(map: Record<string, T>, key: string, value: T): void {
  // Only "__proto__" has a setter on a plain object's prototype; plain assignment is far cheaper.
  if (key === '__proto__') Object.defineProperty(map, key, { value, writable: true, enumerable: true, configurable: true });
  else map[key] = value;
}

export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;
