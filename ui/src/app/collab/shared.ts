// The shared collections as the views read and write them: notes, comments, reports and models,
// written into the current session (or the offline room) and read back as the panel lists them.
// A row is a teammate's text: every field is checked for its type where it is read.

import type { Collection, Row } from '../../domain/collab/crdt';
import { byCode, type Iso3 } from '../../domain/country';
import type { AlertLevel, RiskModel } from '../../domain/risk/types';
import type { Clock } from '../../services/ports';
import type { AppStore } from '../store';
import type { RoomSession } from './kit';

export const SHARED_MODEL_PREFIX = 'shared:';

export interface AnnotationTarget {
  kind: 'country';
  iso3: Iso3;
}

export interface Annotation {
  id: string;
  target: AnnotationTarget;
  text: string;
  tags: string[];
  author: string;
  authorName: string;
  createdAt: string;
  updatedAt: string;
}

export interface Comment {
  id: string;
  target: AnnotationTarget;
  parentId: string | null;
  text: string;
  tags: string[];
  author: string;
  authorName: string;
  createdAt: string;
}

export interface SharedReport {
  id: string;
  iso3: Iso3;
  title: string;
  summary: string;
  score: number;
  level: AlertLevel;
  author: string;
  authorName: string;
  createdAt: string;
}

/** A shared model as the team panel lists it. */
export interface SharedModelEntry {
  readonly key: string;
  /** The id the model choice lists it by. */
  readonly id: string;
  readonly name: string;
  /** Who last wrote it. */
  readonly by: string;
}

/**
 * A shared report as the team panel lists it. The fields are a teammate's: one of another type
 * reads as empty text, an unknown level as "normal".
 */
export interface SharedReportEntry {
  readonly key: string;
  readonly iso3: Iso3;
  readonly title: string;
  readonly summary: string;
  readonly level: AlertLevel;
  readonly author: string;
  readonly authorName: string;
  readonly createdAt: string;
}

const LEVELS: readonly AlertLevel[] = ['normal', 'watch', 'warning'];
const textOf = (v: unknown): string => (typeof v === 'string' ? v : '');
const isLevel = (v: unknown): v is AlertLevel => LEVELS.some((level) => level === v);

/** The id under which the model choice lists a shared model's row. */
export function sharedModelId(row: Row): string {
  const id = typeof row['id'] === 'string' ? row['id'] : row._key;
  return id.startsWith(SHARED_MODEL_PREFIX) ? id : SHARED_MODEL_PREFIX + id;
}

/** Where the shared collections are read and written: the room's lifecycle decides. */
export interface DocumentRoom {
  /** The current session only: a started room's, the offline room's, or none. */
  readonly session: RoomSession | null;
  /** The current session, else the offline room made on first use; none without a user. */
  readable(): RoomSession | null;
  /** The session to write to, and who writes; none without a user or once the room changed. */
  writable(): Promise<{ session: RoomSession; user: { id: string; name: string } } | null>;
}

export interface SharedDocsDeps {
  room: DocumentRoom;
  store: AppStore;
  clock: Clock;
  newId: () => string;
}

export class SharedDocs {
  constructor(private readonly deps: SharedDocsDeps) {}

  private nowIso(): string {
    return new Date(this.deps.clock.now().getTime()).toISOString();
  }

  docs(coll: Collection): Row[] {
    return this.deps.room.readable()?.list(coll) ?? [];
  }

  sharedModelEntries(): SharedModelEntry[] {
    return this.docs('models').map((row) => ({ key: row._key, id: sharedModelId(row), name: textOf(row['name']), by: row._by }));
  }

  /** Newest first. */
  sharedReportEntries(): SharedReportEntry[] {
    const entries = this.docs('reports').map(
      (row): SharedReportEntry => ({
        key: row._key,
        iso3: textOf(row['iso3']),
        title: textOf(row['title']),
        summary: textOf(row['summary']),
        level: isLevel(row['level']) ? row['level'] : 'normal',
        author: textOf(row['author']),
        authorName: textOf(row['authorName']),
        createdAt: textOf(row['createdAt']),
      }),
    );
    return entries.sort((a, b) => b.createdAt.localeCompare(a.createdAt));
  }

  async addAnnotation(target: AnnotationTarget, text: string, tags: string[]): Promise<Annotation | null> {
    const w = await this.deps.room.writable();
    if (!w) return null;
    const at = this.nowIso();
    const note: Annotation = {
      id: this.deps.newId(),
      target,
      text,
      tags,
      author: w.user.id,
      authorName: w.user.name,
      createdAt: at,
      updatedAt: at,
    };
    w.session.put('annotations', note.id, note);
    return note;
  }

  async addComment(
    target: AnnotationTarget,
    text: string,
    tags: string[],
    parentId: string | null = null,
  ): Promise<Comment | null> {
    const w = await this.deps.room.writable();
    if (!w) return null;
    const comment: Comment = {
      id: this.deps.newId(),
      target,
      parentId,
      text,
      tags,
      author: w.user.id,
      authorName: w.user.name,
      createdAt: this.nowIso(),
    };
    w.session.put('comments', comment.id, comment);
    return comment;
  }

  async deleteDoc(coll: Collection, key: string): Promise<void> {
    const w = await this.deps.room.writable();
    w?.session.put(coll, key, null);
  }

  async shareReport(iso3: Iso3): Promise<SharedReport | null> {
    const { intel, profiles, user } = this.deps.store.get();
    // The code may be a teammate's selection: only a country's own entries count.
    const score = byCode(intel?.scores, iso3);
    const profile = byCode(profiles, iso3);
    if (!score || !profile || !user) return null;
    const forecast = byCode(intel?.forecasts, iso3);
    const parts = forecast
      ? [forecast.status.reasons[0], forecast.drivers[0]?.note, forecast.drivers[1]?.note]
      : [];
    const report: SharedReport = {
      id: this.deps.newId(),
      iso3,
      title: `${profile.name}: ${score.band} (${Math.round(score.score)})`,
      summary: parts.filter((p): p is string => typeof p === 'string' && p !== '').join(' '),
      score: score.score,
      level: forecast?.status.level ?? 'normal',
      author: user.id,
      authorName: user.name,
      createdAt: this.nowIso(),
    };
    const w = await this.deps.room.writable();
    if (!w) return null;
    w.session.put('reports', report.id, report);
    this.deps.store.toast('Report shared with the room', 'ok');
    return report;
  }

  async shareModel(model: RiskModel): Promise<void> {
    const w = await this.deps.room.writable();
    if (!w) return;
    const shared: RiskModel = { ...model, author: w.user.name, updatedAt: this.nowIso() };
    w.session.put('models', model.id, shared);
    this.deps.store.toast(`Model "${model.name}" shared`, 'ok');
  }

  /** The models shared in the current session, under the ids the model choice lists them by. */
  sharedModels(): Array<RiskModel & Row> {
    const session = this.deps.room.session;
    if (!session) return [];
    try {
      return session.list('models').map((row) => ({ ...row, id: sharedModelId(row) }) as RiskModel & Row);
    } catch {
      return [];
    }
  }
}
