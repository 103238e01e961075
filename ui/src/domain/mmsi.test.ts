import { MID_COUNTRY } from '../data/mid';
import { flagFromMmsi } from './mmsi';

describe('flagFromMmsi', () => {
  it.each([
    ['a ship: the first three digits', '211234560', 'Germany', null],
    ['a ship given as a number', 636012345, 'Liberia', null],
    ['a search-and-rescue aircraft', '111232500', 'United Kingdom', 'Search-and-rescue aircraft'],
    ['a coast station', '002320011', 'United Kingdom', 'Coast station'],
    ['a coast station, 7 digits', '2190001', 'Denmark', 'Coast station'],
    ['a group of ships', '023712345', 'Greece', 'Group of ships'],
    ['a group of ships, 8 digits', '24412345', 'Netherlands', 'Group of ships'],
    ['craft of a parent ship', '982570001', 'Norway', 'Craft associated with a parent ship'],
    ['an aid to navigation', '992351234', 'United Kingdom', 'Aid to navigation'],
    ['a SART', '970123456', null, 'Emergency beacon (SART / MOB / EPIRB)'],
    ['a MOB device', '972012345', null, 'Emergency beacon (SART / MOB / EPIRB)'],
    ['an EPIRB', '974012345', null, 'Emergency beacon (SART / MOB / EPIRB)'],
    ['a 97x that is no beacon', '971000000', null, null],
    ['an unassigned MID', '217000000', null, null],
    ['a coast station with an unassigned MID', '002170001', null, 'Coast station'],
    ['text that is no MMSI', '21123456x', null, null],
    ['ten digits', '2112345678', null, null],
  ])('%s (%s)', (_case, mmsi, country, note) => {
    expect(flagFromMmsi(mmsi)).toEqual({ country, note });
  });

  it('the MID table spans 201 Albania to 775 Venezuela with three-digit keys', () => {
    const keys = Object.keys(MID_COUNTRY);
    expect(MID_COUNTRY['201']).toBe('Albania');
    expect(MID_COUNTRY['775']).toBe('Venezuela');
    expect(keys.every((k) => /^[2-7]\d\d$/.test(k))).toBe(true);
    expect(MID_COUNTRY['538']).toBe('Marshall Islands');
    expect(MID_COUNTRY['477']).toBe('Hong Kong');
  });
});
