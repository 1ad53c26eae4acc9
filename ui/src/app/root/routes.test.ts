import { describe, expect, it } from 'vitest';
import { parseCallRoute, parseIncomingRoute } from './routes';

describe('routes', () => {
  it.each([
    ['#call&c=c2&t=harbour-ops&k=channel&v=1', { conversation: 'c2', title: 'harbour-ops', kind: 'channel', video: true }],
    ['#callc=c2', { conversation: 'c2', title: '', kind: 'direct', video: false }],
    ['#call&c=c%201&t=A%26B&v=0', { conversation: 'c 1', title: 'A&B', kind: 'direct', video: false }],
    ['#call&c=c1&v=true', { conversation: 'c1', title: '', kind: 'direct', video: false }],
    ['#call&t=no-conversation', null],
    ['#call&c=', null],
    ['#settings', null],
    ['', null],
  ])('call route of %j', (hash, expected) => {
    expect(parseCallRoute(hash)).toEqual(expected);
  });

  it.each([
    ['#incoming&c=c1', { conversation: 'c1', from: '', kind: 'direct', title: '' }],
    ['#incoming&c=c2&f=Mira%20%C3%96lund&k=channel&t=ops', { conversation: 'c2', from: 'Mira Ölund', kind: 'channel', title: 'ops' }],
    ['#incoming&f=x', null],
    ['#call&c=c1', null],
  ])('incoming route of %j', (hash, expected) => {
    expect(parseIncomingRoute(hash)).toEqual(expected);
  });
});
