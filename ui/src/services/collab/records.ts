// What a peer sent or a store gave back is unknown until looked at: a plain record, or not.

export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
