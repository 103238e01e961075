// The named secrets that the settings dialog's "API keys" tab edits.

/** The AIS stream service's display name. */
export const AIS_SERVICE = 'aisstream.io';

export interface SecretSpec {
  /** Credential name in the OS store. */
  name: string;
  label: string;
  /** What the key unlocks, shown under the field. */
  hint: string;
}

export const SECRET_SPECS: readonly SecretSpec[] = [
  { name: 'aisstream.key', label: `${AIS_SERVICE} API key`, hint: 'Live ship positions on the map (free key).' },
  { name: 'supabase.anonKey', label: 'Supabase anon key', hint: 'Cloud sync for collaboration rooms, with your own project.' },
];
