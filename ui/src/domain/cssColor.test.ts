import { describe, expect, it } from 'vitest';
import { isCssColor } from './cssColor';

describe('isCssColor', () => {
  it.each<[unknown, boolean]>([
    ['#abc', true],
    ['#ABCD', true],
    ['#12ab9f', true],
    ['#12ab9f80', true],
    ['rgb(12, 200, 7)', true],
    ['rgba(12,200,7,0.5)', true],
    ['rgb(12 200 7 / 50%)', true],
    ['hsl(120, 50%, 40%)', true],
    ['hsla(120deg 50% 40% / .3)', true],
    ['RebeccaPurple', true],
    [' teal ', true],
    ['url("https://tracker.example/track.png")', false],
    ['url(https://tracker.example/t.png) red', false],
    ['red url(https://tracker.example/t.png)', false],
    ['rgb(1, 2, 3) url(x)', false],
    ['red;background-image:url(x)', false],
    ['image-set("https://tracker.example/t.png" 1x)', false],
    ['linear-gradient(red, blue)', false],
    ['var(--x)', false],
    ['rgb(var(--x), 2, 3)', false],
    ['rgb(1, 2)', false],
    ['#abcde', false],
    ['constructor', false],
    ['__proto__', false],
    ['', false],
    [`#${'a'.repeat(200)}`, false],
    [null, false],
    [0x888, false],
  ])('%j → %s', (value, valid) => {
    expect(isCssColor(value)).toBe(valid);
  });
});
