// The vessel model: the table of ships heard and the vocabulary every view of ships shares.

export * from './vessel';
export * from './vocabulary';
export { vesselProfile, vesselQuery, WIKIDATA_SPARQL } from './profile';
export { flagFromMmsi, type MmsiFlag } from '../../../domain/mmsi';
