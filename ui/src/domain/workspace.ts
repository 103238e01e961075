import type { RiskModel } from './risk/types';

export interface UserProfile {
  id: string;
  /** Display name. */
  name: string;
  /** CSS colour text. */
  color: string;
}

export type CommercialMode = 'auto' | 'on' | 'off';

export interface SourceSettings {
  /** false switches the source off; missing means on. */
  enabled?: boolean;
}

export interface Settings {
  /** Id of the risk model that scoring runs use. */
  modelId: string;
  /** Address of the user's Supabase project for hosted rooms. */
  supabaseUrl: string;
  /** Address of the account server; with commercial mode "auto", setting it turns the mode on. */
  accountUrl: string;
  commercialMode: CommercialMode;
  sources: Record<string, SourceSettings>;
}

export const DEFAULT_SETTINGS: Settings = {
  modelId: 'balanced',
  supabaseUrl: '',
  accountUrl: '',
  commercialMode: 'auto',
  sources: {},
};

export type CollabMode = 'off' | 'local' | 'lan-host' | 'lan-join' | 'supabase';

/** A workspace's room settings. */
export interface WorkspaceCollab {
  mode: CollabMode;
  room: string;
  /** The room passphrase; filled with a new one when a room starts without. */
  code: string;
  /** The LAN host to join, "ws://host:port". */
  joinUrl: string;
}

/** Everything one user keeps: settings, own risk models, room settings. */
export interface Workspace {
  userId: string;
  settings: Settings;
  models: RiskModel[];
  collab: WorkspaceCollab;
}
